// Buffered streams over POSIX descriptors. Text mode is done here, over the
// bytes, so that it reads and writes the same on every host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host_internal.h"

namespace host {

struct Stream {
    bool in_use;
    int descriptor;
    bool failed;
    bool text_ended;  // end of file or 0x1A seen by the text reader
    // A file read ends where it ended when it was opened: a file that grows
    // under the read (written through another name, say) cannot run away.
    long long read_end;  // -1: no bound
    long long read_offset;
    unsigned char input[4096];
    std::size_t input_position;
    std::size_t input_length;
    char output[4096];
    std::size_t output_length;
};

namespace {

constexpr int stream_slots = 8;
Stream streams[stream_slots];

int open_regular(const char* host_path, int flags) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
    int descriptor = open(host_path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0) return -1;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

bool write_all(int descriptor, const void* buffer, std::size_t size) {
    const char* bytes = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t written = write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool flush_output(Stream* stream) {
    if (stream->output_length == 0) return true;
    bool ok = write_all(stream->descriptor, stream->output, stream->output_length);
    stream->output_length = 0;
    if (!ok) stream->failed = true;
    return ok;
}

ssize_t read_some(Stream* stream, void* buffer, std::size_t size) {
    if (stream->read_end >= 0) {
        long long left = stream->read_end - stream->read_offset;
        if (left <= 0) return 0;
        if (static_cast<unsigned long long>(left) < size) size = static_cast<std::size_t>(left);
    }
    for (;;) {
        ssize_t got = read(stream->descriptor, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) stream->failed = true;
        if (got > 0) stream->read_offset += got;
        return got;
    }
}

// The next byte of the text, or -1 at its end.
int next_text_byte(Stream* stream) {
    if (stream->input_position == stream->input_length) {
        ssize_t got = read_some(stream, stream->input, sizeof stream->input);
        if (got <= 0) {
            stream->text_ended = true;
            return -1;
        }
        stream->input_position = 0;
        stream->input_length = static_cast<std::size_t>(got);
    }
    return stream->input[stream->input_position++];
}

}  // namespace

Stream* open_stream(const char* path, OpenMode mode) {
    char host_path[host_path_size];
    detail::Lookup lookup = detail::resolve(path, host_path, sizeof host_path);
    if (lookup == detail::Lookup::unreachable) return nullptr;

    Stream* slot = nullptr;
    for (Stream& stream : streams) {
        if (!stream.in_use) {
            slot = &stream;
            break;
        }
    }
    if (!slot) return nullptr;

    int descriptor = -1;
    bool found = lookup == detail::Lookup::found;
    // A FIFO or a device is never opened, not even to be refused: opening one
    // can block or act. The check after the open only closes the race.
    struct stat status;
    if (found && (stat(host_path, &status) != 0 || !S_ISREG(status.st_mode))) return nullptr;
    switch (mode) {
        case OpenMode::read:
            if (found) descriptor = open_regular(host_path, O_RDONLY);
            break;
        case OpenMode::update:
            if (found) descriptor = open_regular(host_path, O_RDWR);
            break;
        case OpenMode::create_new:
            if (!found) descriptor = open_regular(host_path, O_RDWR | O_CREAT | O_EXCL);
            if (descriptor >= 0) detail::note_created(host_path);
            break;
        case OpenMode::append_log:
            descriptor = open_regular(host_path, O_WRONLY | O_APPEND | (found ? 0 : O_CREAT));
            if (descriptor >= 0 && !found) detail::note_created(host_path);
            break;
    }
    if (descriptor < 0) return nullptr;
    slot->read_end = -1;
    if (mode == OpenMode::read) {
        if (fstat(descriptor, &status) != 0) {
            close(descriptor);
            return nullptr;
        }
        slot->read_end = static_cast<long long>(status.st_size);
    }
    slot->read_offset = 0;

    slot->in_use = true;
    slot->descriptor = descriptor;
    slot->failed = false;
    slot->text_ended = false;
    slot->input_position = slot->input_length = 0;
    slot->output_length = 0;
    return slot;
}

std::size_t read_bytes(Stream* stream, void* buffer, std::size_t size) {
    ssize_t got = read_some(stream, buffer, size);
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

bool write_bytes(Stream* stream, const void* buffer, std::size_t size) {
    if (!flush_output(stream)) return false;
    if (write_all(stream->descriptor, buffer, size)) return true;
    stream->failed = true;
    return false;
}

bool write_text(Stream* stream, const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (stream->output_length + 2 > sizeof stream->output && !flush_output(stream)) return false;
        if (text[i] == '\n') stream->output[stream->output_length++] = '\r';
        stream->output[stream->output_length++] = text[i];
    }
    return true;
}

bool seek(Stream* stream, long long offset, SeekFrom from) {
    if (!flush_output(stream)) return false;
    stream->input_position = stream->input_length = 0;
    stream->text_ended = false;
    off_t at = lseek(stream->descriptor, static_cast<off_t>(offset), from == SeekFrom::start ? SEEK_SET : SEEK_END);
    if (at < 0) return false;
    stream->read_offset = static_cast<long long>(at);
    return true;
}

long long stream_length(Stream* stream) {
    if (!flush_output(stream)) return -1;
    struct stat status;
    if (fstat(stream->descriptor, &status) != 0) return -1;
    return static_cast<long long>(status.st_size);
}

bool truncate_stream(Stream* stream, long long length) {
    if (!flush_output(stream)) return false;
    return ftruncate(stream->descriptor, static_cast<off_t>(length)) == 0;
}

bool sync_stream(Stream* stream) {
    if (!flush_output(stream)) return false;
    return fsync(stream->descriptor) == 0;
}

bool sync_parent_directory(const char* path) {
    char host_path[host_path_size];
    if (detail::resolve(path, host_path, sizeof host_path) == detail::Lookup::unreachable) return false;
    char directory[host_path_size];
    char leaf[host_path_size];
    if (!detail::split_path(host_path, directory, sizeof directory, leaf, sizeof leaf)) return false;
    int descriptor = open(*directory ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool ok = fsync(descriptor) == 0;
    return close(descriptor) == 0 && ok;
}

bool close_stream(Stream* stream) {
    bool ok = flush_output(stream) && !stream->failed;
    ok = close(stream->descriptor) == 0 && ok;
    stream->in_use = false;
    return ok;
}

void close_all_streams() {
    for (Stream& stream : streams) {
        if (stream.in_use) close_stream(&stream);
    }
}

}  // namespace host
