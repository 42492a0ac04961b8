// Buffered streams over the host's files. Text mode is done here, over the
// bytes, so that it reads and writes the same on every host.
#include <cstring>

#include "host/host_internal.h"

namespace host {

struct Stream {
    bool in_use;
    os::File file;
    bool failed;
    bool text_ended;  // end of file or 0x1A seen by the text reader
    // A file read ends where it ended when it was opened: a file that grows
    // under the read (written through another name, say) cannot run away.
    // Its reads go at read_offset by positional calls, so that a skip costs
    // no call and a read at an offset moves nothing.
    long long read_end;  // -1: no bound, the reads go at the file position
    long long read_offset;
    // What the open's own look at the file told, until the stream changes it.
    bool facts_valid;
    os::EntryFacts facts;
    char host_path[host_path_size];
    unsigned char input[4096];
    std::size_t input_position;
    std::size_t input_length;
    char output[4096];
    std::size_t output_length;
};

namespace {

constexpr int stream_slots = 8;
Stream streams[stream_slots];

// Before the stream changes its file.
void note_change(Stream* stream) {
    stream->facts_valid = false;
    // It stays the same file; its size is asked again.
    os::EntryFacts facts = stream->facts;
    facts.known = facts.known == os::EntryFacts::all ? os::EntryFacts::which_file : os::EntryFacts::kind_only;
    facts.kind = EntryKind::file;
    detail::remember(stream->host_path, facts);
}

// A call on the stream's file failed: noted, with the host's reason, for
// the fatal stop's line.
bool failed_on(Stream* stream) {
    detail::note_failure(stream->host_path);
    return false;
}

bool flush_output(Stream* stream) {
    if (stream->output_length == 0) return true;
    note_change(stream);
    bool ok = os::write_file(stream->file, stream->output, stream->output_length);
    stream->output_length = 0;
    if (!ok) {
        failed_on(stream);
        stream->failed = true;
    }
    return ok;
}

long long read_some(Stream* stream, void* buffer, std::size_t size) {
    if (stream->read_end >= 0) {
        long long left = stream->read_end - stream->read_offset;
        if (left <= 0) return 0;
        if (static_cast<unsigned long long>(left) < size) size = static_cast<std::size_t>(left);
    }
    long long got = os::read_file(stream->file, buffer, size, stream->read_end >= 0 ? stream->read_offset : -1);
    if (got < 0) {
        failed_on(stream);
        stream->failed = true;
    }
    if (got > 0) stream->read_offset += got;
    return got;
}

// The next byte of the text, or -1 at its end.
int next_text_byte(Stream* stream) {
    if (stream->input_position == stream->input_length) {
        long long got = read_some(stream, stream->input, sizeof stream->input);
        if (got <= 0) {
            stream->text_ended = true;
            return -1;
        }
        stream->input_position = 0;
        stream->input_length = static_cast<std::size_t>(got);
    }
    return stream->input[stream->input_position++];
}

// Why an open failed: a directory or another kind of entry at the name, else
// the host's reason. A create refused because the name exists is an answer.
void note_open_failure(const char* host_path, OpenMode mode, bool found) {
    char reason[256];
    os::reason_text(found || mode == OpenMode::create_new || mode == OpenMode::append_log ? os::Reason::last_call
                                                                                          : os::Reason::missing,
                    reason, sizeof reason);
    os::EntryFacts facts = os::path_facts(host_path);
    if (facts.kind == EntryKind::directory) {
        os::reason_text(os::Reason::directory, reason, sizeof reason);
    } else if (facts.kind == EntryKind::other) {
        os::reason_text(os::Reason::not_regular, reason, sizeof reason);
    } else if (mode == OpenMode::create_new && facts.kind == EntryKind::file) {
        return;
    }
    detail::note_failure(host_path, reason);
}

}  // namespace

Stream* open_stream(const char* path, OpenMode mode, unsigned permissions) {
    Stream* slot = detail::free_slot(streams);
    if (!slot) return nullptr;
    // A file to be created is looked for on disk, in every spelling.
    os::EntryFacts facts;
    detail::Lookup lookup = detail::resolve(path, slot->host_path, sizeof slot->host_path, &facts,
                                            mode == OpenMode::create_new ? detail::Ask::create : detail::Ask::seen);
    if (lookup == detail::Lookup::unreachable || lookup == detail::Lookup::failed) {
        if (*path) detail::note_failure_of(path);  // the failed look on the way tells why
        return nullptr;
    }
    const char* host_path = slot->host_path;
    bool found = lookup == detail::Lookup::found;
    // A regular file the lookup has just seen is not looked at again before the open.
    bool checked = found && facts.known != os::EntryFacts::nothing && facts.kind == EntryKind::file;
    os::File file = os::no_file;
    switch (mode) {
        case OpenMode::read:
            if (found) file = os::open_file(host_path, os::FileMode::read, checked, facts);
            break;
        case OpenMode::update:
            if (found) file = os::open_file(host_path, os::FileMode::update, checked, facts);
            break;
        case OpenMode::create_new:
            if (!found) file = os::open_file(host_path, os::FileMode::create_new, false, facts, permissions);
            break;
        case OpenMode::append_log:
            file = os::open_file(host_path, found ? os::FileMode::append : os::FileMode::append_create, checked, facts);
            break;
    }
    if (file == os::no_file) note_open_failure(host_path, mode, found);
    detail::forget(host_path);
    if (file == os::no_file) return nullptr;
    slot->facts_valid = facts.known == os::EntryFacts::all && facts.kind == EntryKind::file;
    slot->facts = facts;
    if (slot->facts_valid) detail::remember(host_path, facts);
    slot->read_end = -1;
    if (mode == OpenMode::read) {
        slot->read_end = slot->facts_valid ? facts.size : os::file_length(file);
        if (slot->read_end < 0) {
            detail::note_failure(host_path);
            os::close_file(file);
            return nullptr;
        }
    }
    slot->read_offset = 0;

    slot->in_use = true;
    slot->file = file;
    slot->failed = false;
    slot->text_ended = false;
    slot->input_position = slot->input_length = 0;
    slot->output_length = 0;
    return slot;
}

std::size_t read_bytes(Stream* stream, void* buffer, std::size_t size) {
    long long got = read_some(stream, buffer, size);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool read_exact(Stream* stream, void* buffer, std::size_t size) {
    char* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        std::size_t got = read_bytes(stream, bytes, size);
        if (got == 0) return false;
        bytes += got;
        size -= got;
    }
    return true;
}

std::size_t read_at(Stream* stream, long long offset, void* buffer, std::size_t size) {
    if (!flush_output(stream)) return 0;
    char* bytes = static_cast<char*>(buffer);
    std::size_t delivered = 0;
    while (delivered < size) {
        long long got = os::read_file(stream->file, bytes + delivered, size - delivered, offset);
        if (got <= 0) {
            if (got < 0) {
                failed_on(stream);
                stream->failed = true;
            }
            break;
        }
        offset += got;
        delivered += static_cast<std::size_t>(got);
    }
    return delivered;
}

std::size_t read_text_line(Stream* stream, char* buffer, std::size_t size) {
    std::size_t length = 0;
    while (!stream->text_ended && length + 1 < size) {
        int byte = next_text_byte(stream);
        if (byte == '\r') byte = next_text_byte(stream);  // the byte after a CR is not tested for CR
        if (byte < 0) break;
        if (byte == 0x1A) {
            stream->text_ended = true;
            break;
        }
        buffer[length++] = static_cast<char>(byte);
        if (byte == '\n') break;
    }
    if (size > 0) buffer[length] = '\0';
    return length;
}

bool stream_failed(const Stream* stream) { return stream->failed; }

long long bytes_left(const Stream* stream) {
    if (stream->read_end < 0) return -1;
    long long buffered = static_cast<long long>(stream->input_length - stream->input_position);
    long long left = stream->read_end - stream->read_offset;
    return buffered + (left > 0 ? left : 0);
}

namespace {

// Writes at `*offset`, moved on, when it is not negative; else at the position.
bool write_to(Stream* to, long long& offset, const void* bytes, std::size_t size) {
    if (!os::write_file(to->file, bytes, size, offset)) {
        failed_on(to);
        to->failed = true;
        return false;
    }
    if (offset >= 0) offset += static_cast<long long>(size);
    return true;
}

// Before the stream writes past its output buffer.
bool begin_write(Stream* stream) {
    if (!flush_output(stream)) return false;
    note_change(stream);
    return true;
}

}  // namespace

bool write_at(Stream* stream, long long offset, const void* buffer, std::size_t size) {
    return begin_write(stream) && write_to(stream, offset, buffer, size);
}

bool write_text(Stream* stream, const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (stream->output_length + 2 > sizeof stream->output && !flush_output(stream)) return false;
        if (text[i] == '\n') stream->output[stream->output_length++] = '\r';
        stream->output[stream->output_length++] = text[i];
    }
    return true;
}

namespace {

bool continuation(const unsigned char* at, std::size_t left, std::size_t index, unsigned low = 0x80,
                  unsigned high = 0xBF) {
    return index < left && at[index] >= low && at[index] <= high;
}

// The length of a well-formed UTF-8 sequence of two bytes or more at `at`,
// else 0.
std::size_t utf8_sequence(const unsigned char* at, std::size_t left) {
    unsigned lead = at[0];
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(at, left, 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
        unsigned high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
        return continuation(at, left, 1, low, high) && continuation(at, left, 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(at, left, 1, low, high) && continuation(at, left, 2) && continuation(at, left, 3) ? 4 : 0;
    }
    return 0;
}

bool put_output(Stream* stream, const char* bytes, std::size_t size) {
    if (stream->output_length + size > sizeof stream->output && !flush_output(stream)) return false;
    std::memcpy(stream->output + stream->output_length, bytes, size);
    stream->output_length += size;
    return true;
}

}  // namespace

bool write_log_text(Stream* stream, const char* text, std::size_t size) {
    if (!os::utf8_log && os::line_end[1] == '\0') return write_at(stream, at_position, text, size);
    if (!flush_output(stream)) return false;
    // Gathered in the output buffer, so that a line goes out in one write.
    if (!os::utf8_log) return write_text(stream, text, size) && flush_output(stream);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < size;) {
        // Printable ASCII, nearly all of a line, goes as it stands.
        std::size_t run = 0;
        while (i + run < size && bytes[i + run] >= 0x20 && bytes[i + run] < 0x7F) ++run;
        if (run > 0) {
            if (!put_output(stream, text + i, run)) return false;
            i += run;
            continue;
        }
        std::size_t whole = bytes[i] >= 0x80 ? utf8_sequence(bytes + i, size - i) : 0;
        char converted[4];
        const char* piece = converted;
        std::size_t length = 1;
        if (whole > 0) {
            piece = text + i;
            length = whole;
        } else if (bytes[i] == '\n') {
            piece = os::line_end;
            length = std::strlen(os::line_end);
        } else {
            length = detail::put_utf8(detail::cp437_code_point(bytes[i]), converted);
        }
        if (!put_output(stream, piece, length)) return false;
        i += whole > 0 ? whole : 1;
    }
    return flush_output(stream);
}

bool seek(Stream* stream, long long offset, SeekFrom from) {
    if (!flush_output(stream)) return false;
    stream->input_position = stream->input_length = 0;
    stream->text_ended = false;
    if (!os::seek_file(stream->file, offset, from)) return failed_on(stream);
    // Where the read goes on, for the bound set at the open.
    if (stream->read_end >= 0) stream->read_offset = from == SeekFrom::start ? offset : stream->read_end + offset;
    return true;
}

Found length_unchanged(Stream* stream) {
    long long now = os::file_length(stream->file);
    if (now < 0) return Found::failed;
    return now == stream->read_end ? Found::found : Found::absent;
}

long long stream_length(Stream* stream) {
    if (!flush_output(stream)) return -1;
    if (stream->facts_valid) return stream->facts.size;
    long long length = os::file_length(stream->file);
    if (length < 0) failed_on(stream);
    return length;
}

bool truncate_stream(Stream* stream, long long length) {
    return begin_write(stream) && (os::truncate_file(stream->file, length) || failed_on(stream));
}

bool sync_stream(Stream* stream) {
    if (!flush_output(stream)) return false;
    return os::sync_file(stream->file) || failed_on(stream);
}

bool same_file(const char* path, const char* other_path) {
    FileIdentity one = 0;
    FileIdentity other = 0;
    // The second path first: a boss file that is not there yet costs no more.
    return lasting_identity(other_path, other) == Found::found && lasting_identity(path, one) == Found::found &&
           one == other;
}

// Only the directory is looked up: which of its entries changed does not matter.
bool sync_parent_directory(const char* path) {
    char leaf[host_path_size];
    char host_directory[host_path_size];
    if (!detail::resolve_parent(path, host_directory, sizeof host_directory, leaf, sizeof leaf)) {
        detail::note_failure_of(path);
        return false;
    }
    if (os::sync_directory(host_directory)) return true;
    detail::note_failure(host_directory);
    return false;
}

bool close_stream(Stream* stream) {
    bool ok = flush_output(stream) && !stream->failed;
    ok = (os::close_file(stream->file) || failed_on(stream)) && ok;
    stream->in_use = false;
    return ok;
}

void close_all_streams() {
    for (Stream& stream : streams) {
        if (stream.in_use) close_stream(&stream);
    }
}

long long stream_written_at(const Stream* stream) {
    os::FileStatus status{};
    return os::file_status(stream->file, status) ? status.written_at : -1;
}

Found stream_lasting_identity(const Stream* stream, FileIdentity& identity) {
    if (os::open_identity_is_lasting && stream->facts.known >= os::EntryFacts::which_file) {
        identity = stream->facts.identity;
        return Found::found;
    }
    return detail::identity_found(os::path_facts(stream->host_path), identity);
}

bool stream_identity(const Stream* stream, FileIdentity& identity) {
    if (stream->facts.known >= os::EntryFacts::which_file) {
        identity = stream->facts.identity;
        return true;
    }
    return os::identify_file(stream->file, identity);
}

bool permissions_like(const Stream* model, unsigned most, unsigned& permissions) {
    constexpr unsigned owner_read_write = 0600;
    // What the model's open learnt of it, else asked.
    unsigned model_bits = model->facts.permissions;
    if (!model->facts_valid || model->facts.known != os::EntryFacts::all) {
        os::FileStatus status{};
        if (!os::file_status(model->file, status)) return false;
        model_bits = status.permissions;
    }
    permissions = (model_bits | owner_read_write) & most;
    return true;
}

}  // namespace host
