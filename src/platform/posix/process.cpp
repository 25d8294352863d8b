// Process, module and file-version services on POSIX systems.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/version_note.h"

namespace zr::platform {

namespace {

// Any object of the library: the module that holds it is the library's own.
const char moduleMarker = 0;

// A file read piecewise at given offsets.
class File {
public:
    explicit File(const char* path) : descriptor_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        while (descriptor_ >= 0 && size > 0) {
            const ssize_t got = ::pread(descriptor_, bytes, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            bytes += got;
            offset += static_cast<std::uint64_t>(got);
            size -= static_cast<std::size_t>(got);
        }
        return descriptor_ >= 0;
    }

private:
    int descriptor_;
};

// Walks the notes of one note section, straight from the file, for the
// version note. Nothing is allocated: a version can be read whatever memory
// the process has left.
bool FindInNotes(const File& file, std::uint64_t offset, std::uint64_t size, std::uint32_t* most,
                 std::uint32_t* least) {
    std::uint64_t at = 0;
    while (size - at >= sizeof(Elf32_Nhdr)) {
        Elf32_Nhdr bare;
        if (!file.ReadAt(offset + at, &bare, sizeof bare)) return false;
        const std::uint64_t span = sizeof bare + ((std::uint64_t{bare.n_namesz} + 3u) & ~std::uint64_t{3}) +
                                   ((std::uint64_t{bare.n_descsz} + 3u) & ~std::uint64_t{3});
        if (span > size - at) return false;
        if (span == sizeof(VersionNote) && bare.n_type == kVersionNoteType) {
            VersionNote note;
            if (!file.ReadAt(offset + at, &note, sizeof note)) return false;
            if (note.nameSize == sizeof kVersionNoteName && note.descriptorSize == 8 &&
                std::memcmp(note.name, kVersionNoteName, sizeof kVersionNoteName) == 0) {
                *most = note.mostSignificant;
                *least = note.leastSignificant;
                return true;
            }
        }
        at += span;
    }
    return false;
}

// Reads the section headers of an ELF file and searches its note sections.
template <class FileHeader, class SectionHeader>
bool FindVersionNote(const File& file, std::uint32_t* most, std::uint32_t* least) {
    FileHeader header;
    if (!file.ReadAt(0, &header, sizeof header) || header.e_shentsize != sizeof(SectionHeader)) return false;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        SectionHeader section;
        if (!file.ReadAt(header.e_shoff + std::uint64_t{i} * sizeof section, &section, sizeof section)) return false;
        if (section.sh_type != SHT_NOTE || section.sh_size == 0 || section.sh_size > 65536) continue;
        if (FindInNotes(file, section.sh_offset, section.sh_size, most, least)) return true;
    }
    return false;
}

}  // namespace

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool FindOwnModule(ModuleHandle* module, std::int32_t* error) {
    Dl_info info;
    if (::dladdr(&moduleMarker, &info) == 0 || !info.dli_fbase) {
        *error = ENOENT;
        return false;
    }
    *module = info.dli_fbase;
    return true;
}

bool ModuleFilePath(ModuleHandle module, char* buffer, std::size_t size) {
    Dl_info info;
    if (::dladdr(&moduleMarker, &info) == 0 || info.dli_fbase != module) return false;
    char resolved[PATH_MAX];
    // The main program is reported by the name it was started with; the
    // kernel knows its file for certain.
    const bool found = (info.dli_fname && std::strchr(info.dli_fname, '/') && ::realpath(info.dli_fname, resolved)) ||
                       ::realpath("/proc/self/exe", resolved);
    if (!found || std::strlen(resolved) >= size) return false;
    std::strcpy(buffer, resolved);
    return true;
}

bool ReadFileVersion(const char* path, std::uint32_t* mostSignificant, std::uint32_t* leastSignificant) {
    File file(path);
    unsigned char identity[EI_NIDENT];
    if (!file.ReadAt(0, identity, sizeof identity) || std::memcmp(identity, ELFMAG, SELFMAG) != 0) return false;
    switch (identity[EI_CLASS]) {
        case ELFCLASS64:
            return FindVersionNote<Elf64_Ehdr, Elf64_Shdr>(file, mostSignificant, leastSignificant);
        case ELFCLASS32:
            return FindVersionNote<Elf32_Ehdr, Elf32_Shdr>(file, mostSignificant, leastSignificant);
        default:
            return false;
    }
}

void HostProgramName(char* buffer, std::size_t size) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const char* name = "<unknown>";
    if (length > 0) {
        path[length] = '\0';
        const char* slash = std::strrchr(path, '/');
        name = slash ? slash + 1 : path;
    }
    std::strncpy(buffer, name, size - 1);
    buffer[size - 1] = '\0';
}

void EndProcess(int exitCode) { std::_Exit(exitCode); }

}  // namespace zr::platform
