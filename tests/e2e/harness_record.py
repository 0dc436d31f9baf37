"""Reading the grading record the station writes (GRADEWELL_RECORD), for the
end-to-end harness. Tests import these names from harness, not from this
module. Standard library only.
"""

RECORD_BOM = b"\xef\xbb\xbf"
RECORD_HEADER = ["time", "station", "client_id", "student_address", "request", "name",
                 "host_name", "address", "login", "outcome", "detail", "evidence", "student",
                 "connection"]
# The record of version 1.0, which the station no longer adds to.
RECORD_HEADER_1_0 = RECORD_HEADER[:12]


def read_record(path):
    """A grading record's rows as lists of str cells, the header first."""
    import csv
    import io
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(RECORD_BOM):
        data = data[len(RECORD_BOM):]
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
