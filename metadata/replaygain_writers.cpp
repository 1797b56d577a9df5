/*
 * Appends a replay gain entry to the tags of a FLAC or an Ogg Vorbis file and leaves the audio as
 * it is. The Ogg route runs the file through the comment editor into a temporary file, which is
 * renamed over the path once it is complete and synced. The FLAC route lets libFLAC edit the
 * metadata chain and takes the same detour only when the change does not fit in place. Failures
 * are thrown as std::runtime_error, and destructors then close the files and remove the temporary
 * one.
 */
#include "metadata/replaygain_writers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/utilities.h"
#include "metadata/ogg_comment_editor.h"

namespace {

const char *const gainName = "REPLAYGAIN_TRACK_GAIN";

size_t flacRead(void *ptr, size_t size, size_t count, FLAC__IOHandle handle) {
    return fread(ptr, size, count, static_cast<FILE *>(handle));
}
size_t flacWrite(const void *ptr, size_t size, size_t count, FLAC__IOHandle handle) {
    return fwrite(ptr, size, count, static_cast<FILE *>(handle));
}
int flacSeek(FLAC__IOHandle handle, FLAC__int64 offset, int whence) {
    return fseeko(static_cast<FILE *>(handle), static_cast<off_t>(offset), whence);
}
FLAC__int64 flacTell(FLAC__IOHandle handle) {
    return static_cast<FLAC__int64>(ftello(static_cast<FILE *>(handle)));
}
int flacEof(FLAC__IOHandle handle) {
    return feof(static_cast<FILE *>(handle));
}

// The close callback is null because the functions below close their files themselves, after
// flushing and syncing.
const FLAC__IOCallbacks fileCallbacks = {flacRead, flacWrite, flacSeek, flacTell, flacEof, nullptr};

// libFLAC's own name of the chain's status.
std::string chainStatusText(FLAC__Metadata_Chain *chain) {
    // Asking libFLAC for the status also resets it, so it is read once per failure.
    unsigned status = static_cast<unsigned>(FLAC__metadata_chain_status(chain));
    // A status beyond the last name known here must not index past the end of the table.
    if (status > static_cast<unsigned>(FLAC__METADATA_CHAIN_STATUS_WRONG_WRITE_CALL)) return "unknown chain status";
    return FLAC__Metadata_ChainStatusString[status];
}

// A temporary file beside the one it replaces, made with mkstemp and removed again
// unless it was renamed over the original.
class tempFile {
public:
    // The name extends the full path, so the file lands in the same directory and the rename stays
    // within one file system. mkstemp replaces the six X characters in place, so name() is the
    // real name only after create.
    explicit tempFile(const std::string &path, const char *infix) : m_name(path + infix + "XXXXXX") {}
    ~tempFile() {
        if (m_file) fclose(m_file);
        if (m_made) unlink(m_name.c_str());
    }
    tempFile(const tempFile &) = delete;
    tempFile &operator=(const tempFile &) = delete;

    // Creates the file with `mode`; false when that fails.
    bool create(mode_t mode) {
        int fd = mkstemp(m_name.data());
        if (fd < 0) return false;
        // Set before the following steps can fail, so that the destructor removes the file in that
        // case too.
        m_made = true;
        // mkstemp creates the file for its owner alone, hence the explicit mode. The descriptor is
        // closed by hand on failure because no stream owns it yet.
        if (fchmod(fd, mode) != 0 || !(m_file = fdopen(fd, "w+b"))) {
            close(fd);
            return false;
        }
        return true;
    }
    FILE *file() const { return m_file; }
    const std::string &name() const { return m_name; }

    // Flushes, syncs and closes the file, then renames it over target. The step that
    // failed, or null.
    const char *commit(const std::string &target) {
        // Needs a successful create. The member is cleared first because f is closed on each path
        // below, and the destructor must not close it again.
        FILE *f = m_file;
        m_file = nullptr;
        if (fflush(f) != 0) {
            fclose(f);
            return "flush";
        }
        // The contents are forced to disk before the rename, so the path does not switch to data
        // that exists only in memory.
        if (fsync(fileno(f)) != 0) {
            fclose(f);
            return "fsync";
        }
        if (fclose(f) != 0) return "close";
        if (rename(m_name.c_str(), target.c_str()) != 0) return "rename";
        // The temporary name is gone now, so the destructor has nothing to unlink. After a failed
        // step the flag stays set and the file is removed.
        m_made = false;
        return nullptr;
    }

private:
    std::string m_name;
    FILE *m_file = nullptr;
    bool m_made = false;
};

// The permission bits of an open file; 0600 when they cannot be read.
mode_t modeOf(FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return 0600;
    // The mask drops the file type: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

struct fileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};

// Everything FLAC_addReplayGain holds, released in one place whichever way it leaves.
struct flacEdit {
    FILE *file = nullptr;
    FLAC__Metadata_Chain *chain = nullptr;
    FLAC__Metadata_Iterator *iterator = nullptr;
    FLAC__StreamMetadata *newBlock = nullptr; // created but not yet inserted
    FLAC__StreamMetadata_VorbisComment_Entry entry{0, nullptr};
    FLAC__StreamMetadata_VorbisComment_Entry vendor{0, nullptr};
    // The iterator refers to the chain and therefore goes first. Entries handed over to a block
    // are null by now, and so is the file once FLACwritechain has closed it.
    ~flacEdit() {
        free(entry.entry);
        free(vendor.entry);
        if (newBlock) FLAC__metadata_object_delete(newBlock);
        if (iterator) FLAC__metadata_iterator_delete(iterator);
        if (chain) FLAC__metadata_chain_delete(chain);
        if (file) fclose(file);
    }
};

// Gives the entry to the block; on success the block owns its memory.
bool appendEntry(FLAC__StreamMetadata *block, FLAC__StreamMetadata_VorbisComment_Entry &entry) {
    // The false asks libFLAC to take the memory instead of copying it. On failure the entry still
    // belongs to the caller, so it is cleared only afterwards.
    if (!FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false)) return false;
    entry.entry = nullptr;
    entry.length = 0;
    return true;
}

} // namespace

// The file is taken by reference and set to null just before it is closed, so the caller's
// flacEdit does not close it twice. If an earlier step throws, the caller still owns it.
void FLACwritechain(const std::string &path, FILE *&file, FLAC__Metadata_Chain *chain) {
    const std::string me = "FLACwritechain";
    // The check and the write must get the same padding choice, or libFLAC refuses the write. A
    // gain text of "-7.00 dB" adds 4 + 21 + 1 + 8 = 34 bytes; a closing padding block with at
    // least that much room lets the write stay in place.
    if (!FLAC__metadata_chain_check_if_tempfile_needed(chain, true)) {
        if (!FLAC__metadata_chain_write_with_callbacks(chain, true, file, fileCallbacks))
            throw std::runtime_error(me + " write failed for file " + path + " " + chainStatusText(chain));
        if (fflush(file) != 0) throw std::runtime_error(me + " flush failed for file " + path);
        if (fsync(fileno(file)) != 0) throw std::runtime_error(me + " fsync failed for file " + path);
        FILE *f = file;
        file = nullptr;
        if (fclose(f) != 0) throw std::runtime_error(me + " close failed for file " + path);
        return;
    }

    tempFile tmp(path, "_flac_tmp_");
    if (!tmp.create(modeOf(file))) throw std::runtime_error(me + " Could not open temporary file " + tmp.name());
    if (!FLAC__metadata_chain_write_with_callbacks_and_tempfile(chain, true, file, fileCallbacks, tmp.file(),
                                                                fileCallbacks))
        throw std::runtime_error(me + " write with temp file failed inFile=" + path + " tmpFile=" + tmp.name() +
                                 " " + chainStatusText(chain));
    if (const char *step = tmp.commit(path))
        throw std::runtime_error(me + " " + step + " failed for file " + path + " tmpFile=" + tmp.name());
    FILE *f = file;
    file = nullptr;
    // The new file is in place; the old one was only read.
    fclose(f);
}

void FLAC_addReplayGain(const std::string &path, const std::string &gainText) {
    const std::string me = "FLAC_addReplayGain";
    flacEdit edit;
    // Opened for update, because the metadata may be rewritten in place.
    edit.file = fileOpen(uniString::utf8(path), "r+b");
    if (!edit.file) throw std::runtime_error(me + " Could not open file " + path);
    edit.chain = FLAC__metadata_chain_new();
    if (!edit.chain) throw std::runtime_error(me + " FLAC chain allocation failure for file " + path);
    if (!FLAC__metadata_chain_read_with_callbacks(edit.chain, edit.file, fileCallbacks))
        throw std::runtime_error(me + " read failed for file " + path + " " + chainStatusText(edit.chain));
    edit.iterator = FLAC__metadata_iterator_new();
    if (!edit.iterator) throw std::runtime_error(me + " FLAC iterator allocation failure for file " + path);
    FLAC__metadata_iterator_init(edit.iterator, edit.chain);

    bool found = false;
    // The iterator starts on an existing block, so the type is tested before moving on. Without a
    // comment block it ends on the last block, behind which the new one is inserted.
    do {
        if (FLAC__metadata_iterator_get_block_type(edit.iterator) == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
            found = true;
            break;
        }
    } while (FLAC__metadata_iterator_next(edit.iterator));

    if (found) {
        FLAC__StreamMetadata *block = FLAC__metadata_iterator_get_block(edit.iterator);
        // The entry is added behind those already in the block, which are kept. Building it fails
        // when memory is short and also when the text is not valid UTF-8.
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&edit.entry, gainName, gainText.c_str()) ||
            !appendEntry(block, edit.entry))
            throw std::runtime_error(me + " Could not create replay gain entry for file " + path);
    } else {
        edit.newBlock = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        if (!edit.newBlock) throw std::runtime_error(me + " Could not create new metadata block");
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&edit.vendor, "vendor", "wavehub") ||
            !FLAC__metadata_object_vorbiscomment_set_vendor_string(edit.newBlock, edit.vendor, false))
            throw std::runtime_error(me + " Could not create vendor string entry");
        // The block owns the vendor memory now; without this reset flacEdit would free it a second
        // time.
        edit.vendor = {0, nullptr};
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&edit.entry, gainName, gainText.c_str()) ||
            !appendEntry(edit.newBlock, edit.entry))
            throw std::runtime_error(me + " Could not create replay gain entry");
        if (!FLAC__metadata_iterator_insert_block_after(edit.iterator, edit.newBlock))
            throw std::runtime_error(me + " Could not insert new block");
        // The chain owns the block after the insertion and deletes it with the rest.
        edit.newBlock = nullptr;
    }
    FLACwritechain(path, edit.file, edit.chain);
}

void OGG_addReplayGain(const std::string &path, const std::string &gainText) {
    const std::string me = "OGG_addReplayGain";
    std::unique_ptr<FILE, fileCloser> in(fileOpen(uniString::utf8(path), "rb"));
    if (!in) throw std::runtime_error(me + " Could not open file " + path);
    tempFile tmp(path, "_wvh_tmp_");
    if (!tmp.create(modeOf(in.get()))) throw std::runtime_error(me + " Could not open file " + tmp.name());

    // Declared after the input and the temporary file, so on a throw the state is released before
    // the files it works on are closed.
    std::unique_ptr<vceditState, void (*)(vceditState *)> state(vcedit_state_new(), vcedit_state_clear);
    auto lastError = [&state]() -> std::string {
        // This also works when the state could not be allocated, as vcedit_last_error accepts
        // null. An open can fail without a text, which gives an empty one here.
        const char *e = vcedit_last_error(state.get());
        return e ? e : "";
    };
    if (!state || vcedit_open(state.get(), in.get()) < 0) throw std::runtime_error(me + " vcedit_open() " + lastError());
    vorbis_comment *vc = vcedit_comments_get(state.get());
    if (!vc) throw std::runtime_error(me + " No Vorbis comments found");
    vorbis_comment_add_tag(vc, gainName, gainText.c_str());
    // On a throw the destructor of tmp removes the partial output, and the file at path is
    // untouched.
    if (vcedit_write(state.get(), tmp.file()) < 0) throw std::runtime_error(me + " vcedit_write() " + lastError());
    // The state goes before the input it reads from, and both go before the rename replaces that
    // file.
    state.reset();
    in.reset();
    if (const char *step = tmp.commit(path))
        throw std::runtime_error(me + " " + step + " failed for file " + path + " tmpFile=" + tmp.name());
}
