// Reads the linkage of ELF files of either class, through their program
// headers only, so that stripped files are read too.
#include "support/elf_linkage.h"

#include <elf.h>
#include <string.h>

#include <fstream>
#include <iterator>

namespace elf {

namespace {

// Loads a whole file into memory and fills one Linkage from it. read_linkage checks the
// identification bytes and picks the 32- or 64-bit structures, and read_class then turns the
// program headers into Segments, whose widened fields serve both classes. All segments are
// collected before any is interpreted, because the dynamic section gives its string table as a
// virtual address that offset_of can resolve only through the loaded segments. File contents are
// copied out through read_at or string_at, which check offsets against the file's size.
struct Segment {
    unsigned type;
    unsigned long long offset, vaddr, filesz;
};

template <typename T>
bool read_at(const std::string &bytes, unsigned long long offset, T &out)
{
    // Subtracting only after the first test keeps the sum of offset and size from wrapping. With
    // 100 bytes, offset 98 and a 4-byte T, 2 bytes are left and the read is refused.
    if (offset > bytes.size() || bytes.size() - offset < sizeof out)
        return false;
    // Copied rather than cast, since an offset in the file need not suit T's alignment.
    memcpy(&out, bytes.data() + offset, sizeof out);
    return true;
}

template <typename Ehdr, typename Phdr>
bool read_segments(const std::string &bytes, std::vector<Segment> &segments)
{
    Ehdr header;
    // The loop steps by sizeof(Phdr), which is right only if the file's entries have that size. A
    // file with no entries succeeds with an empty list.
    if (!read_at(bytes, 0, header) || header.e_phentsize != sizeof(Phdr))
        return false;
    for (unsigned i = 0; i < header.e_phnum; i++) {
        Phdr ph;
        // The cast makes the offset 64 bits wide whatever the size of size_t. In a 64-bit file
        // with e_phoff 64 and 56-byte entries, entry 2 is read at 64 + 112 = 176.
        if (!read_at(bytes, header.e_phoff + (unsigned long long)i * sizeof ph, ph))
            return false;
        segments.push_back({ph.p_type, ph.p_offset, ph.p_vaddr, ph.p_filesz});
    }
    return true;
}

// The file offset of a virtual address inside a loaded segment, or 0.
unsigned long long offset_of(const std::vector<Segment> &segments, unsigned long long vaddr)
{
    // Uses the size in the file, as memory beyond it has no bytes there. With vaddr 0x1000, offset
    // 0x400 and filesz 0x200, address 0x1080 gives 0x480, while 0x1200 is outside.
    for (const Segment &s : segments)
        if (s.type == PT_LOAD && vaddr >= s.vaddr && vaddr < s.vaddr + s.filesz)
            return vaddr - s.vaddr + s.offset;
    return 0;
}

std::string string_at(const std::string &bytes, unsigned long long offset)
{
    if (offset >= bytes.size())
        return "";
    // The length is bounded by the end of the file, so a string without a terminator stops there.
    return std::string(bytes.c_str() + offset, strnlen(bytes.c_str() + offset, bytes.size() - offset));
}

template <typename Dyn>
void read_needed(const std::string &bytes, const std::vector<Segment> &segments, const Segment &dynamic,
                 Linkage &out)
{
    // Names are kept as offsets until the loop ends, because DT_STRTAB may come after the
    // DT_NEEDED entries that depend on it.
    std::vector<unsigned long long> name_offsets;
    unsigned long long strtab = 0;
    for (unsigned long long at = dynamic.offset; at + sizeof(Dyn) <= dynamic.offset + dynamic.filesz;
         at += sizeof(Dyn)) {
        Dyn d;
        if (!read_at(bytes, at, d) || d.d_tag == DT_NULL)
            break;
        if (d.d_tag == DT_NEEDED)
            name_offsets.push_back(d.d_un.d_val);
        if (d.d_tag == DT_STRTAB)
            strtab = d.d_un.d_ptr;
    }
    unsigned long long strings = offset_of(segments, strtab);
    // When the string table lies in no loaded segment, each entry still yields a "?", so the
    // number of needed libraries stays right.
    for (unsigned long long name : name_offsets)
        out.needed.push_back(strings != 0 ? string_at(bytes, strings + name) : "?");
}

// The GNU ABI tag note: name "GNU", type 1, words OS (0: Linux), major, minor, patch.
void read_abi_note(const std::string &bytes, const Segment &note, Linkage &out)
{
    // A note header is three 4-byte words, hence 12, and has the same layout in both ELF classes.
    for (unsigned long long at = note.offset; at + 12 <= note.offset + note.filesz;) {
        Elf32_Nhdr nh;
        if (!read_at(bytes, at, nh))
            return;
        // Name and descriptor are each padded to 4 bytes: a name of 5 bytes takes 8, and "GNU"
        // with its terminator takes exactly 4.
        unsigned long long name = at + sizeof nh, desc = name + ((nh.n_namesz + 3) & ~3u);
        unsigned words[4];
        if (nh.n_type == NT_GNU_ABI_TAG && nh.n_namesz == 4 && string_at(bytes, name) == "GNU" &&
            nh.n_descsz >= sizeof words && read_at(bytes, desc, words) && words[0] == 0) {
            out.abi_kernel = std::to_string(words[1]) + "." + std::to_string(words[2]) + "." + std::to_string(words[3]);
            return;
        }
        at = desc + ((nh.n_descsz + 3) & ~3u);
    }
}

template <typename Ehdr, typename Phdr, typename Dyn>
void read_class(const std::string &bytes, Linkage &out)
{
    std::vector<Segment> segments;
    if (!read_segments<Ehdr, Phdr>(bytes, segments)) {
        out.error = "truncated or odd program headers";
        return;
    }
    for (const Segment &s : segments) {
        if (s.type == PT_INTERP)
            out.interpreter = string_at(bytes, s.offset);
        // A file may have several note segments; the first that yields a version wins.
        if (s.type == PT_NOTE && out.abi_kernel.empty())
            read_abi_note(bytes, s, out);
        if (s.type == PT_DYNAMIC) {
            out.dynamic_section = true;
            read_needed<Dyn>(bytes, segments, s, out);
        }
    }
}

bool read_file(const std::string &path, std::string &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool has_elf_magic(const std::string &bytes)
{
    // Requiring the full identification here is what lets read_linkage index EI_DATA and EI_CLASS
    // without checking the size again.
    return bytes.size() >= EI_NIDENT && memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
}

}  // namespace

Linkage read_linkage(const std::string &path)
{
    Linkage out;
    std::string bytes;
    if (!read_file(path, bytes)) {
        out.error = "cannot read " + path;
        return out;
    }
    // Fields are copied without swapping bytes, so files of the other byte order are turned away.
    if (!has_elf_magic(bytes) || bytes[EI_DATA] != ELFDATA2LSB) {
        out.error = path + " is not a little-endian ELF file";
        return out;
    }
    if (bytes[EI_CLASS] == ELFCLASS32) {
        out.bits = 32;
        read_class<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(bytes, out);
    } else if (bytes[EI_CLASS] == ELFCLASS64) {
        out.bits = 64;
        read_class<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(bytes, out);
    } else {
        out.error = path + " has an unknown ELF class";
    }
    return out;
}

bool is_elf(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[SELFMAG];
    // The read fails on a file shorter than the magic, which makes the answer false before the
    // buffer is compared.
    return in.read(magic, sizeof magic) && memcmp(magic, ELFMAG, SELFMAG) == 0;
}

}  // namespace elf
