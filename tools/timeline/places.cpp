// Naming the places of recorded accesses (places.h). The symbol table is
// read straight from the ELF file with the layouts of <elf.h>.

#include "places.h"

#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace places
{

namespace
{

std::string contents_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the T at offset of bytes into out; false when it lies outside.
template <typename T> bool read_at(const std::string &bytes, uint64_t offset, T &out)
{
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

std::vector<Elf64_Shdr> sections_of(const std::string &bytes)
{
    Elf64_Ehdr header{};
    if (!read_at(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return {};
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); i++)
        if (!read_at(bytes, header.e_shoff + i * sizeof(Elf64_Shdr), sections[i]))
            return {};
    return sections;
}

// The data objects of one symbol table, whose names are in section link.
std::vector<Symbol> objects_in(const std::string &bytes, const Elf64_Shdr &table, const Elf64_Shdr &names)
{
    std::vector<Symbol> found;
    const uint64_t count = table.sh_size / sizeof(Elf64_Sym);
    for (uint64_t i = 0; i < count; i++) {
        Elf64_Sym sym{};
        if (!read_at(bytes, table.sh_offset + i * sizeof(Elf64_Sym), sym))
            break;
        if (ELF64_ST_TYPE(sym.st_info) != STT_OBJECT || sym.st_shndx == SHN_UNDEF ||
            sym.st_name >= names.sh_size)
            continue;
        const uint64_t at = names.sh_offset + sym.st_name;
        if (at >= bytes.size())
            continue;
        const char *start = bytes.data() + at;
        const size_t length = strnlen(start, bytes.size() - at);
        found.push_back({sym.st_value, sym.st_size, std::string(start, length)});
    }
    return found;
}

std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// A value of the begin line written as 0x...; 0 when absent.
uint64_t pointer_field(const recording::Event &e, const std::string &key)
{
    return std::strtoull(e.field(key, "0").c_str(), nullptr, 16);
}

// A recorded value as a reader takes it: a number, or of eight bytes
// beyond any small count, an address in hex.
std::string value_text(const recording::Event &e, const std::string &key)
{
    std::string v = e.field(key);
    if (v.empty() || e.number("size") != 8)
        return v;
    const long long n = std::strtoll(v.c_str(), nullptr, 10);
    constexpr long long small = 1LL << 32;
    return n >= small || n <= -small ? hex(static_cast<uint64_t>(n)) : v;
}

} // namespace

std::vector<Symbol> data_objects(const std::string &path)
{
    const std::string bytes = contents_of(path);
    const std::vector<Elf64_Shdr> sections = sections_of(bytes);
    for (const Elf64_Word type : {SHT_SYMTAB, SHT_DYNSYM})
        for (const auto &s : sections)
            if (s.sh_type == type && s.sh_link < sections.size())
                return objects_in(bytes, s, sections[s.sh_link]);
    return {};
}

std::string name_of(const Layout &layout, uint64_t address)
{
    for (const auto &s : layout.symbols) {
        const uint64_t start = s.value + layout.bias;
        if (address == start)
            return s.name;
        if (address > start && address - start < s.size)
            return s.name + "+" + std::to_string(address - start);
    }
    // The heap grows up from its start, far below the mappings of the
    // libraries and the threads' stacks.
    constexpr uint64_t heap_reach = uint64_t{1} << 32;
    if (layout.heap != 0 && address >= layout.heap && address - layout.heap < heap_reach)
        return "heap+" + hex(address - layout.heap);
    return hex(address);
}

std::string access_text(const recording::Event &e, bool ascii)
{
    const std::string place = e.field("place", e.field("address", "?"));
    const std::string value = value_text(e, "value");
    const std::string is = value.empty() ? "" : " = " + value;
    if (e.subject == "read")
        return "reads " + place + is;
    if (e.subject == "write")
        return "writes " + place + is;
    if (e.subject == "atomic-load")
        return "loads " + place + is + " (atomic)";
    if (e.subject == "atomic-store")
        return "stores " + place + is + " (atomic)";
    const std::string old = value_text(e, "old");
    if (!old.empty() && !value.empty())
        return "updates " + place + ": " + old + (ascii ? " -> " : " \u2192 ") + value + " (atomic)";
    return "updates " + place + is + " (atomic)";
}

void name_accesses(recording::Timeline &timeline, const std::string &path)
{
    Layout layout;
    bool any = false;
    for (const auto &e : timeline.events) {
        if (e.event == "begin" && e.subject == "process") {
            layout.bias = pointer_field(e, "base");
            layout.heap = pointer_field(e, "heap");
        }
        any = any || e.event == "access";
    }
    if (!any)
        return;
    layout.symbols = data_objects(path);
    for (auto &e : timeline.events)
        if (e.event == "access")
            e.fields["place"] = name_of(layout, pointer_field(e, "address"));
}

} // namespace places
