// The payload in the image: c_start and c_end are global labels without type or
// size in the read-only text section, bracketing exactly the carried stream, in
// the payload object and in the linked launcher.
#include <elf.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "stream_support.h"

namespace {

struct elf_image {
    bytes file;
    const Elf32_Ehdr *header;

    const Elf32_Shdr *section(size_t i) const
    {
        return (const Elf32_Shdr *)(file.data() + header->e_shoff + i * header->e_shentsize);
    }
    const Elf32_Phdr *segment(size_t i) const
    {
        return (const Elf32_Phdr *)(file.data() + header->e_phoff + i * header->e_phentsize);
    }
    std::string section_name(const Elf32_Shdr *s) const
    {
        const Elf32_Shdr *names = section(header->e_shstrndx);
        return (const char *)file.data() + names->sh_offset + s->sh_name;
    }
    const Elf32_Shdr *section_named(const std::string &name) const
    {
        for (size_t i = 0; i < header->e_shnum; i++)
            if (section_name(section(i)) == name)
                return section(i);
        return NULL;
    }
    // Looks `name` up in the full symbol table.
    bool symbol(const std::string &name, Elf32_Sym &found) const
    {
        const Elf32_Shdr *symtab = section_named(".symtab");
        if (symtab == NULL)
            return false;
        const Elf32_Shdr *strtab = section(symtab->sh_link);
        size_t count = symtab->sh_size / sizeof(Elf32_Sym);
        for (size_t i = 0; i < count; i++) {
            const Elf32_Sym *s = (const Elf32_Sym *)(file.data() + symtab->sh_offset) + i;
            if (name == (const char *)file.data() + strtab->sh_offset + s->st_name) {
                found = *s;
                return true;
            }
        }
        return false;
    }
};

void load_elf(const std::string &path, elf_image &elf)
{
    elf.file = read_file(path);
    ASSERT_GE(elf.file.size(), sizeof(Elf32_Ehdr)) << path;
    elf.header = (const Elf32_Ehdr *)elf.file.data();
    ASSERT_EQ(0, memcmp(elf.header->e_ident, ELFMAG, SELFMAG)) << path;
    ASSERT_EQ(ELFCLASS32, elf.header->e_ident[EI_CLASS]);
    ASSERT_EQ(EM_386, elf.header->e_machine);
    ASSERT_LE(elf.header->e_shoff + (size_t)elf.header->e_shnum * elf.header->e_shentsize, elf.file.size());
}

TEST(PayloadImage, LabelsBracketTheCarriedStreamInReadOnlyText)
{
    const bytes stream = read_file(CARRIED_STREAM);
    ASSERT_GT(stream.size(), (size_t)stream_header_size);
    struct image_case {
        const char *name;
        const char *path;
        bool executable;
    } cases[] = {
        {"payload object", PAYLOAD_OBJECT, false},
        {"launcher", LAUNCHER_PATH, true},
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.name);
        elf_image elf;
        load_elf(c.path, elf);
        if (HasFatalFailure())
            return;
        if (c.executable)
            EXPECT_TRUE(elf.header->e_type == ET_EXEC || elf.header->e_type == ET_DYN);
        else
            EXPECT_EQ(ET_REL, elf.header->e_type);

        Elf32_Sym start, end;
        ASSERT_TRUE(elf.symbol("c_start", start));
        ASSERT_TRUE(elf.symbol("c_end", end));
        for (const Elf32_Sym *s : {&start, &end}) {
            EXPECT_EQ(STB_GLOBAL, ELF32_ST_BIND(s->st_info));
            EXPECT_EQ(STT_NOTYPE, ELF32_ST_TYPE(s->st_info));
            EXPECT_EQ(0u, s->st_size);
        }
        ASSERT_EQ(start.st_shndx, end.st_shndx);
        ASSERT_LT(start.st_shndx, elf.header->e_shnum);
        const Elf32_Shdr *text = elf.section(start.st_shndx);
        EXPECT_EQ(".text", elf.section_name(text));
        EXPECT_EQ((unsigned)SHT_PROGBITS, text->sh_type);
        EXPECT_EQ((unsigned)(SHF_ALLOC | SHF_EXECINSTR), text->sh_flags & (SHF_ALLOC | SHF_EXECINSTR | SHF_WRITE));

        ASSERT_EQ(stream.size(), (size_t)(end.st_value - start.st_value));
        ASSERT_GE(start.st_value, text->sh_addr);
        ASSERT_LE(end.st_value, text->sh_addr + text->sh_size);
        size_t offset = text->sh_offset + (start.st_value - text->sh_addr);
        ASSERT_LE(offset + stream.size(), elf.file.size());
        EXPECT_TRUE(bytes(elf.file.begin() + offset, elf.file.begin() + offset + stream.size()) == stream)
            << "the bytes between the labels are not the carried stream";

        if (!c.executable) {
            // The object's text is the stream and nothing else, and it has no other loaded bytes.
            EXPECT_EQ(0u, start.st_value);
            EXPECT_EQ(stream.size(), (size_t)text->sh_size);
            for (size_t i = 0; i < elf.header->e_shnum; i++) {
                const Elf32_Shdr *s = elf.section(i);
                if (s != text && (s->sh_flags & SHF_ALLOC)) {
                    EXPECT_EQ(0u, s->sh_size) << elf.section_name(s);
                }
            }
            continue;
        }
        // In the executable the labels lie in one loaded segment that is not writable.
        bool loaded = false;
        for (size_t i = 0; i < elf.header->e_phnum; i++) {
            const Elf32_Phdr *p = elf.segment(i);
            if (p->p_type != PT_LOAD || start.st_value < p->p_vaddr || start.st_value >= p->p_vaddr + p->p_filesz)
                continue;
            loaded = true;
            EXPECT_LE(end.st_value, p->p_vaddr + p->p_filesz);
            EXPECT_EQ(0u, p->p_flags & PF_W) << "payload segment is writable";
        }
        EXPECT_TRUE(loaded) << "payload is in no loaded segment";
    }
}

} // namespace
