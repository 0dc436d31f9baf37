// What a path names, for a program that reads some files and writes others:
// whether two paths name the same file (by the file itself, so "./rec.csv",
// "rec.csv" and a link all match), and a file written whole under a new name
// in the same folder, then renamed over the old one.
//
// Every call returns 0 (or a handle) on success and -1 (or PF_NO_FILE) on
// failure, with "call: system text" in err (PF_ERR_LEN bytes).
#pragma once

#include "pf_file.h"

#include <string>

enum pf_path_kind { PF_PATH_MISSING, PF_PATH_FILE, PF_PATH_FOLDER, PF_PATH_OTHER };

// The file a path names: device and inode on POSIX, volume serial number and
// file index on Windows.
struct pf_file_id {
    pf_path_kind kind = PF_PATH_MISSING;
    unsigned long long device = 0;
    unsigned long long index = 0;
};

// Fills id for path. A path that names nothing is PF_PATH_MISSING and not a
// failure; -1 when the system cannot tell (no right to look, say).
int pf_path_identify(const char *path, pf_file_id *id, char *err);
// True when both name one existing file.
inline bool pf_same_file(const pf_file_id &a, const pf_file_id &b)
{
    return a.kind != PF_PATH_MISSING && b.kind != PF_PATH_MISSING && a.device == b.device &&
           a.index == b.index;
}
// Creates path, which must not exist yet, for writing. PF_NO_FILE when it
// cannot, with *existed true when only because it exists already.
[[nodiscard]] pf_file pf_file_create_new(const char *path, bool *existed, char *err);
// Renames from to to, replacing to whole (never a mix of the old and new).
int pf_path_replace(const char *from, const char *to, char *err);
// Removes the file at path.
int pf_path_remove(const char *path, char *err);

// True when path itself is a symbolic link (on Windows any reparse point),
// which a program that writes a file there would follow somewhere else.
bool pf_path_is_link(const char *path);
// The folder a path names its file in ("." for none: the working folder)
// and the file's own name. The name is empty when the path ends in a
// separator.
void pf_path_split(const char *path, std::string *folder, std::string *name);
// True when two names name one entry of the same folder: byte for byte on
// POSIX, on Windows without regard to letter case (and to the dots and
// spaces Windows drops from a name's end).
bool pf_path_same_name(const std::string &a, const std::string &b);
// Has path removed should the program be ended from outside (Ctrl-C, a TERM
// or HUP signal, the console window closed) before pf_path_keep(path), so an
// interrupted write leaves no file half made. Holds a few paths at a time;
// false when it cannot hold one more.
bool pf_path_remove_on_end(const char *path);
void pf_path_keep(const char *path);
