// How an ELF file is linked, read from its program headers and dynamic
// section: its program interpreter, its NEEDED entries and the kernel
// version in its ABI note.
#ifndef TESTS_SUPPORT_ELF_LINKAGE_H
#define TESTS_SUPPORT_ELF_LINKAGE_H

#include <string>
#include <vector>

namespace elf {

struct Linkage {
    std::string error;        // empty when the file was read as ELF
    int bits = 0;             // 32 or 64
    std::string interpreter;  // PT_INTERP's path, empty without one
    bool dynamic_section = false;
    std::vector<std::string> needed;  // DT_NEEDED names, in order
    std::string abi_kernel;           // "X.Y.Z" from the GNU ABI note, empty without one
};

Linkage read_linkage(const std::string &path);

// Whether the file starts as an ELF file does.
bool is_elf(const std::string &path);

}  // namespace elf

#endif
