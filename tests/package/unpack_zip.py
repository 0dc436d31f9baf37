"""Unpacks the Windows zip into a fresh folder and checks what an examiner
gets before anything runs: exactly the expected files under one folder, plain
ASCII names, the Korean guide in code page 949 with CR LF and every setting in
it, the start script with its four named arguments, and in each .exe a
version resource that names the product and the zip's version.

    python3 unpack_zip.py ZIP DEST WIN32_BUILD_FOLDER

Prints the folder that holds the programs. Standard library only.
"""

import os
import re
import struct
import sys
import zipfile

GUIDE_MUST_NAME = (
    b"gradewell.exe <port> <dnsip> <dnsport> <option>", b"askwell.exe",
    b"GRADEWELL_BROWSER", b"GRADEWELL_SSH_CLIENT", b"GRADEWELL_DOMAIN", b"GRADEWELL_RECORD",
    b"GRADEWELL_EVIDENCE", b"GRADEWELL_DNS_SERVER", b"gradewell-record.csv",
    b"GRADEWELL_ROOM", b"gradewell-report.exe --watch gradewell-room.json",
)
SCRIPT_MUST_HOLD = (
    b'set "PORT=', b'set "DNSIP=', b'set "DNSPORT=', b'set "OPTION=',
    b"gradewell.exe %PORT% %DNSIP% %DNSPORT% %OPTION%",
)
FIXED_FILE_INFO = struct.pack("<I", 0xFEEF04BD)


class Fault(Exception):
    pass


def utf16(text):
    return text.encode("utf-16-le")


def check_windows_text(name, data, charset):
    """CR LF line ends only, and text of charset throughout."""
    if b"\n" in data.replace(b"\r\n", b"") or b"\r" in data.replace(b"\r\n", b""):
        raise Fault("%s: a line end that is not CR LF" % name)
    try:
        data.decode(charset, "strict")
    except UnicodeDecodeError as e:
        raise Fault("%s: not %s text: %s" % (name, charset, e))


def string_value(exe, key):
    """The value of a StringFileInfo entry: the key in UTF-16, its zero, the
    padding to 32 bits, then the value up to its zero."""
    i = exe.find(utf16(key) + b"\0\0")
    if i < 0:
        return None
    j = i + len(utf16(key)) + 2
    j += (-j) % 4
    end = j
    while exe[end:end + 2] != b"\0\0":
        end += 2
    return exe[j:end].decode("utf-16-le")


def check_version_resource(name, exe, version):
    """VS_FIXEDFILEINFO's file and product versions, and the strings."""
    i = exe.find(FIXED_FILE_INFO)
    if i < 0:
        raise Fault("%s: no version resource" % name)
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", exe, i + 8)
    parts = [int(p) for p in version.split(".")] + [0]
    want_ms, want_ls = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
    if (file_ms, file_ls, product_ms, product_ls) != (want_ms, want_ls, want_ms, want_ls):
        raise Fault("%s: version resource holds %x.%x / %x.%x, not %s"
                    % (name, file_ms, file_ls, product_ms, product_ls, version))
    wanted = {"ProductName": "gradewell", "ProductVersion": version, "FileVersion": version,
              "OriginalFilename": name}
    for key, value in wanted.items():
        if string_value(exe, key) != value:
            raise Fault("%s: %s is %r, not %r" % (name, key, string_value(exe, key), value))
    if not string_value(exe, "FileDescription"):
        raise Fault("%s: no FileDescription" % name)


def unpack(zip_path, dest, build_dir):
    m = re.fullmatch(r"gradewell-(\d+\.\d+\.\d+)-win32\.zip", os.path.basename(zip_path))
    if not m:
        raise Fault("%s: not named gradewell-VERSION-win32.zip" % zip_path)
    version = m.group(1)
    top = "gradewell-%s-win32" % version
    programs = ["gradewell.exe", "askwell.exe"]
    if os.path.exists(os.path.join(build_dir, "gradewell-report.exe")):
        programs.append("gradewell-report.exe")
    expected = sorted(programs + ["README-ko.txt", "start-station.cmd", "LICENSE.txt"])

    with zipfile.ZipFile(zip_path) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        for n in names:
            if not n.isascii():
                raise Fault("%r: a file name that is not ASCII" % n)
        got = sorted(n[len(top) + 1:] if n.startswith(top + "/") else "(outside) " + n
                     for n in names)
        if got != expected:
            raise Fault("the zip holds %r, not %r" % (got, expected))
        if os.path.exists(dest) and os.listdir(dest):
            raise Fault("%s is not a fresh folder" % dest)
        z.extractall(dest)

    folder = os.path.join(dest, top)

    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    guide = read("README-ko.txt")
    check_windows_text("README-ko.txt", guide, "cp949")
    if not any(0xA1 <= b for b in guide):
        raise Fault("README-ko.txt holds no Korean text")
    for want in GUIDE_MUST_NAME:
        if want not in guide:
            raise Fault("README-ko.txt does not name %r" % want)
    if version.encode() not in guide.split(b"\r\n", 1)[0]:
        raise Fault("README-ko.txt's first line does not name version %s" % version)
    script = read("start-station.cmd")
    check_windows_text("start-station.cmd", script, "cp949")
    for want in SCRIPT_MUST_HOLD:
        if want not in script:
            raise Fault("start-station.cmd lacks %r" % want)
    licence = read("LICENSE.txt")
    check_windows_text("LICENSE.txt", licence, "ascii")
    if not licence.startswith(b"MIT License"):
        raise Fault("LICENSE.txt is not the MIT licence")
    for name in programs:
        check_version_resource(name, read(name), version)
    return folder


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: unpack_zip.py ZIP DEST WIN32_BUILD_FOLDER\n")
        return 2
    try:
        print(unpack(argv[1], argv[2], argv[3]))
    except Fault as e:
        sys.stderr.write("unpack_zip: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
