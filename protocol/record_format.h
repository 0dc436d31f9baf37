// What the station writes and gradewell-report reads: the grading record and
// the room view file. Both sides take their names from here, so a change of
// format is made once and a side that falls behind does not build.
#pragma once

// The kinds of request a student makes, in the order of the record's request
// values and of the room view's "latest" fields. A new kind is one entry here
// and one in every table indexed by it.
enum request_kind { REQUEST_REGISTRATION, REQUEST_WEB, REQUEST_VM, REQUEST_KINDS };
