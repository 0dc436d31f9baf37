// The outputs. A page or a sheet never goes over one of the records read, nor
// over another output: paths are compared by the file they name (device and
// inode, or volume and file index), so "./rec.csv", "rec.csv" and a link are
// one file. Each output is written to a new file beside it, put on the disk,
// and renamed over the old one only then: a failure leaves the old file whole.

#include "report.h"

#include "pf_path.h"

namespace {

constexpr int TEMPORARY_TRIES = 100;
constexpr std::size_t CHUNK_BYTES = 1 << 20;

bool identify(const std::string &path, pf_file_id *id, std::string *err)
{
    char e[PF_ERR_LEN];
    if (pf_path_identify(path.c_str(), id, e) != 0) {
        *err = path + ": cannot be looked at (" + e + ")";
        return false;
    }
    return true;
}

} // namespace

bool check_paths(const std::vector<std::string> &records, const std::vector<output> &outputs,
                 std::string *err)
{
    std::vector<pf_file_id> ids(records.size());
    for (std::size_t i = 0; i < records.size(); i++) {
        if (!identify(records[i], &ids[i], err))
            return false;
        if (ids[i].kind == PF_PATH_FOLDER) {
            *err = records[i] + ": is a folder, not a grading record (name the record's CSV file)";
            return false;
        }
        for (std::size_t k = 0; k < i; k++) {
            if (pf_same_file(ids[i], ids[k])) {
                *err = records[i] + ": is the same file as " + records[k] +
                       "; give each record once";
                return false;
            }
        }
    }
    std::vector<pf_file_id> out_ids(outputs.size());
    for (std::size_t o = 0; o < outputs.size(); o++) {
        std::string path = outputs[o].path;
        if (!identify(path, &out_ids[o], err))
            return false;
        if (out_ids[o].kind == PF_PATH_FOLDER) {
            *err = path + ": is a folder; " + outputs[o].what + " needs a file name";
            return false;
        }
        for (std::size_t i = 0; i < records.size(); i++) {
            if (pf_same_file(out_ids[o], ids[i]) || path == records[i]) {
                *err = path + ": is the record " + records[i] + ", which is only read; " +
                       outputs[o].what + " goes to another file";
                return false;
            }
        }
        for (std::size_t k = 0; k < o; k++) {
            if (pf_same_file(out_ids[o], out_ids[k]) || path == outputs[k].path) {
                *err = path + ": is named for both " + outputs[k].what + " and " +
                       outputs[o].what + "; give each its own file";
                return false;
            }
        }
    }
    return true;
}

bool whole_begin(whole_file *w, const char *path, std::string *err)
{
    char e[PF_ERR_LEN] = "";
    w->path = path;
    for (int n = 1; n <= TEMPORARY_TRIES && w->f == PF_NO_FILE; n++) {
        w->temporary = w->path + ".new" + (n > 1 ? std::to_string(n) : "");
        bool existed = false;
        w->f = pf_file_create_new(w->temporary.c_str(), &existed, e);
        if (w->f == PF_NO_FILE && !existed)
            break;
    }
    if (w->f == PF_NO_FILE)
        *err = w->path + ": cannot be written (" + w->temporary + ": " + e + ")";
    return w->f != PF_NO_FILE;
}

namespace {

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

bool whole_end(whole_file *w, std::string *err)
{
    char e[PF_ERR_LEN];
    write_pending(w);
    if (w->err.empty() && pf_file_sync(w->f, e) != 0)
        w->err = e;
    pf_file_close(w->f);
    w->f = PF_NO_FILE;
    if (w->err.empty() && pf_path_replace(w->temporary.c_str(), w->path.c_str(), e) != 0)
        w->err = e;
    if (w->err.empty())
        return true;
    pf_path_remove(w->temporary.c_str(), e);
    *err = w->path + ": cannot be written (" + w->err + "); any file there is unchanged";
    return false;
}
