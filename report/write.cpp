// The outputs. A page or a sheet never goes over one of the files read, nor
// over another output, nor over anything but a plain file: paths are
// compared by the file they name (device and inode, or volume and file
// index), so "./rec.csv", "rec.csv" and a link are one file, and by the
// folder they are in and their name there (letter case aside on Windows), so
// one new file named twice is one file too. Each output is written to a new
// file beside it, and only once every output is whole and on the disk are
// they renamed over the old ones: a failure leaves every old file whole.

#include "report.h"

#include "pf_path.h"

namespace {

bool identify(const std::string &path, pf_file_id *id, std::string *err)
{
    char e[PF_ERR_LEN];
    if (pf_path_identify(path.c_str(), id, e) != 0) {
        *err = path + ": cannot be looked at (" + e + ")";
        return false;
    }
    return true;
}

// Where a path puts its file: the folder, by its identity, and the name in it.
struct place {
    std::string folder, name;
    pf_file_id folder_id;
    pf_file_id id;   // the file itself, PF_PATH_MISSING when there is none yet
};

bool place_of(const std::string &path, place *p, std::string *err)
{
    pf_path_split(path.c_str(), &p->folder, &p->name);
    return identify(p->folder, &p->folder_id, err) && identify(path, &p->id, err);
}

bool same(const place &a, const place &b)
{
    return pf_same_file(a.id, b.id) ||
           (pf_same_file(a.folder_id, b.folder_id) && pf_path_same_name(a.name, b.name));
}

// An output (or its new file) is a plain file or nothing yet, in a folder.
bool writable_place(const std::string &path, const place &p, const char *what, std::string *err)
{
    const char *plain = " is written only to a plain file or a new name";
    if (pf_path_is_link(path.c_str())) {
        *err = path + ": is a link; " + what + plain;
        return false;
    }
    if (p.id.kind == PF_PATH_FOLDER) {
        *err = path + ": is a folder; " + what + " needs a file name";
        return false;
    }
    if (p.id.kind == PF_PATH_OTHER) {
        *err = path + ": is not a plain file (a device or a pipe); " + what + plain;
        return false;
    }
    if (p.folder_id.kind != PF_PATH_FOLDER) {
        *err = path + ": cannot be written: the folder " + p.folder +
               (p.folder_id.kind == PF_PATH_MISSING ? " does not exist" : " is not a folder");
        return false;
    }
    return true;
}

bool check_inputs(const std::vector<std::string> &inputs, bool views, std::vector<place> *at,
                  std::string *err)
{
    for (std::size_t i = 0; i < inputs.size(); i++) {
        if (!place_of(inputs[i], &(*at)[i], err))
            return false;
        if ((*at)[i].id.kind == PF_PATH_FOLDER) {
            *err = inputs[i] + (views ? ": is a folder, not a room view (name the station's file)"
                                      : ": is a folder, not a grading record (name the record's "
                                        "CSV file)");
            return false;
        }
        for (std::size_t k = 0; k < i; k++) {
            if (same((*at)[i], (*at)[k])) {
                *err = inputs[i] + ": is the same file as " + inputs[k] + "; give each " +
                       (views ? "room view" : "record") + " once";
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::string temporary_of(const char *path)
{
    return std::string(path) + ".gradewell-new";
}

bool check_paths(const std::vector<std::string> &inputs, bool views,
                 const std::vector<output> &outputs, std::string *err)
{
    std::vector<place> in(inputs.size());
    if (!check_inputs(inputs, views, &in, err))
        return false;
    const char *input_word = views ? "the room view " : "the record ";
    std::vector<place> out(outputs.size() * 2);
    for (std::size_t o = 0; o < outputs.size(); o++) {
        const output &put = outputs[o];
        std::string path = put.path;
        place *file = &out[2 * o], *fresh = &out[2 * o + 1];
        if (!place_of(path, file, err) || !place_of(put.temporary, fresh, err))
            return false;
        for (std::size_t i = 0; i < inputs.size(); i++) {
            if (same(*file, in[i]) || same(*fresh, in[i])) {
                *err = path + ": " + (same(*file, in[i]) ? "is " : "would write its new file over ") +
                       input_word + inputs[i] + ", which is only read; " + put.what +
                       " goes to another file";
                return false;
            }
        }
        for (std::size_t k = 0; k < o; k++) {
            if (same(*file, out[2 * k]) || same(*file, out[2 * k + 1]) ||
                same(*fresh, out[2 * k]) || same(*fresh, out[2 * k + 1])) {
                *err = path + ": is named for both " + outputs[k].what + " and " + put.what +
                       "; give each its own file";
                return false;
            }
        }
        if (!writable_place(path, *file, put.what, err) ||
            !writable_place(put.temporary, *fresh, put.what, err))
            return false;
    }
    return true;
}

bool whole_begin(whole_file *w, const char *path, std::string *err)
{
    char e[PF_ERR_LEN] = "";
    w->path = path;
    w->temporary = temporary_of(path);
    // A new file of this name is only ever this program's, left by a run
    // that was ended before it could remove it.
    pf_file_id id;
    if (pf_path_identify(w->temporary.c_str(), &id, e) == 0 && id.kind == PF_PATH_FILE &&
        !pf_path_is_link(w->temporary.c_str()))
        pf_path_remove(w->temporary.c_str(), e);
    if (!pf_path_remove_on_end(w->temporary.c_str())) {
        *err = w->path + ": cannot be written (the path is too long)";
        return false;
    }
    bool existed = false;
    w->f = pf_file_create_new(w->temporary.c_str(), &existed, e);
    if (w->f == PF_NO_FILE) {
        pf_path_keep(w->temporary.c_str());
        *err = w->path + ": cannot be written (" + w->temporary + ": " + e + ")";
        return false;
    }
    return true;
}

namespace {

constexpr std::size_t CHUNK_BYTES = 1 << 20;

void write_pending(whole_file *w)
{
    char e[PF_ERR_LEN];
    if (w->err.empty() && !w->pending.empty() &&
        pf_file_append(w->f, w->pending.data(), w->pending.size(), e) != 0)
        w->err = e;
    w->pending.clear();
}

} // namespace

void whole_add(whole_file *w, std::string_view text)
{
    w->pending.append(text.data(), text.size());
    if (w->pending.size() >= CHUNK_BYTES)
        write_pending(w);
}

bool whole_finish(whole_file *w, std::string *err)
{
    char e[PF_ERR_LEN];
    write_pending(w);
    if (w->err.empty() && pf_file_sync(w->f, e) != 0)
        w->err = e;
    pf_file_close(w->f);
    w->f = PF_NO_FILE;
    if (w->err.empty())
        return true;
    *err = w->path + ": cannot be written (" + w->err + ")";
    return false;
}

bool whole_place(whole_file *w, std::string *err)
{
    char e[PF_ERR_LEN];
    bool ok = pf_path_replace(w->temporary.c_str(), w->path.c_str(), e) == 0;
    if (!ok) {
        whole_abandon(w);
        *err = w->path + ": cannot be written (" + e + "); any file there is unchanged";
    }
    pf_path_keep(w->temporary.c_str());
    return ok;
}

void whole_abandon(whole_file *w)
{
    char e[PF_ERR_LEN];
    if (w->f != PF_NO_FILE)
        pf_file_close(w->f);
    w->f = PF_NO_FILE;
    if (!w->temporary.empty()) {
        pf_path_remove(w->temporary.c_str(), e);
        pf_path_keep(w->temporary.c_str());
    }
}
