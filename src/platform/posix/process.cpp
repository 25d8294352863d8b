// Process, module and file-version services on POSIX systems.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include "base/memory.h"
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

// Walks the notes of one note section or segment for the version note,
// through source.ReadAt (the file, or the loaded image). Nothing is
// allocated: a version can be read whatever memory the process has left.
template <class Source>
bool FindInNotes(const Source& file, std::uint64_t offset, std::uint64_t size, std::uint32_t* most,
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

// A note segment of the loaded image, read like a file.
class LoadedBytes {
public:
    LoadedBytes(const void* begin, std::uint64_t size) : begin_(static_cast<const std::uint8_t*>(begin)), size_(size) {}
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
        if (offset > size_ || size > size_ - offset) return false;
        std::memcpy(buffer, begin_ + offset, size);
        return true;
    }

private:
    const std::uint8_t* begin_;
    std::uint64_t size_;
};

struct ImageSearch {
    std::uintptr_t address;  // within the module sought
    std::uint32_t most;
    std::uint32_t least;
    bool found;
};

// For each loaded object: when one of its loaded segments holds the address,
// searches its note segments, which the loader has mapped with the code.
int SearchLoadedObject(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<ImageSearch*>(data);
    bool holds = false;
    for (unsigned i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        holds = segment.p_type == PT_LOAD && search->address >= start && search->address - start < segment.p_memsz;
    }
    if (!holds) return 0;
    for (unsigned i = 0; i < info->dlpi_phnum && !search->found; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        const LoadedBytes notes(reinterpret_cast<const void*>(info->dlpi_addr + segment.p_vaddr), segment.p_memsz);
        search->found = FindInNotes(notes, 0, segment.p_memsz, &search->most, &search->least);
    }
    return 1;
}

// The version note as the module holds it in memory: the code that runs is
// the code it describes, whatever has become of the file since (a package
// upgrade renames a new file over it).
bool ReadImageVersion(ModuleHandle module, std::uint32_t* mostSignificant, std::uint32_t* leastSignificant) {
    ImageSearch search = {reinterpret_cast<std::uintptr_t>(module), 0, 0, false};
    ::dl_iterate_phdr(SearchLoadedObject, &search);
    if (!search.found) return false;
    *mostSignificant = search.most;
    *leastSignificant = search.least;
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

// Reads a small file the kernel makes up, line by line, without allocating,
// until visit says it has found what it wanted; a line longer than the buffer
// is skipped. False when the file cannot be opened.
template <class Visit>
bool ForEachLine(const char* path, char* line, std::size_t size, Visit visit) {
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    char chunk[4096];
    std::size_t length = 0;
    bool overlong = false;
    bool done = false;
    while (!done) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got && !done; ++i) {
            if (chunk[i] == '\n') {
                line[length] = '\0';
                done = !overlong && visit(line);
                length = 0;
                overlong = false;
            } else if (length + 1 < size) {
                line[length++] = chunk[i];
            } else {
                overlong = true;
            }
        }
    }
    ::close(descriptor);
    return true;
}

// The kernel marks the path of a file removed (or renamed over) since it
// was opened with this.
constexpr char kDeletedMark[] = " (deleted)";
constexpr std::size_t kDeletedMarkLength = sizeof kDeletedMark - 1;

bool MarkedDeleted(const char* path, std::size_t length) {
    return length > kDeletedMarkLength && std::strcmp(path + length - kDeletedMarkLength, kDeletedMark) == 0;
}

const char* SkipField(const char* at) {
    while (*at == ' ') ++at;
    while (*at && *at != ' ') ++at;
    return at;
}

// The path of the file mapped at address, from a line of /proc/self/maps:
// "start-end perms offset device inode   path". The kernel writes a newline
// in a name as \012, and marks a file removed since with " (deleted)".
bool PathOfMapping(const char* line, std::uintptr_t address, char* path, std::size_t size) {
    char* end = nullptr;
    const unsigned long long start = std::strtoull(line, &end, 16);
    if (*end != '-') return false;
    const unsigned long long stop = std::strtoull(end + 1, &end, 16);
    if (address < start || address >= stop) return false;
    const char* at = end;
    for (int field = 0; field < 4; ++field) at = SkipField(at);
    while (*at == ' ') ++at;
    if (*at != '/') return false;
    std::size_t length = 0;
    for (; *at; ++at) {
        char c = *at;
        if (std::strncmp(at, "\\012", 4) == 0) {
            c = '\n';
            at += 3;
        }
        if (length + 1 >= size) return false;
        path[length++] = c;
    }
    path[length] = '\0';
    return !MarkedDeleted(path, length);
}

// The file the module was loaded from. The kernel knows it by an absolute
// path, whatever the current folder is now and however the loader was given
// its name. Where /proc cannot be read, the loader's own record serves, but
// only when it is absolute. No other file is ever taken in its place.
bool ModuleFilePath(ModuleHandle module, char (&path)[PATH_MAX]) {
    char line[PATH_MAX + 256];
    bool found = false;
    const bool listed = ForEachLine("/proc/self/maps", line, sizeof line, [&](const char* text) {
        found = PathOfMapping(text, reinterpret_cast<std::uintptr_t>(module), path, sizeof path);
        return found;
    });
    if (listed) return found;
    Dl_info info;
    if (::dladdr(module, &info) == 0 || !info.dli_fname || info.dli_fname[0] != '/' ||
        std::strlen(info.dli_fname) >= sizeof path) {
        return false;
    }
    std::strcpy(path, info.dli_fname);
    return true;
}

// Unloading the library (dlclose, or the end of the process) gives back the
// large block it kept for reuse.
__attribute__((destructor)) void GiveBackAtUnload() { GiveBackKeptBlock(); }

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

bool ReadModuleFileVersion(ModuleHandle module, std::uint32_t* mostSignificant, std::uint32_t* leastSignificant) {
    if (ReadImageVersion(module, mostSignificant, leastSignificant)) return true;
    char path[PATH_MAX];
    return ModuleFilePath(module, path) && ReadFileVersion(path, mostSignificant, leastSignificant);
}

void HostProgramName(char* buffer, std::size_t size) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const char* name = "<unknown>";
    if (length > 0) {
        path[length] = '\0';
        // The program's file replaced since it started: its name is still
        // what came before the kernel's mark.
        const auto size = static_cast<std::size_t>(length);
        if (MarkedDeleted(path, size)) path[size - kDeletedMarkLength] = '\0';
        const char* slash = std::strrchr(path, '/');
        name = slash ? slash + 1 : path;
    }
    std::strncpy(buffer, name, size - 1);
    buffer[size - 1] = '\0';
}

void EndProcess(int exitCode) { std::_Exit(exitCode); }

}  // namespace zr::platform
