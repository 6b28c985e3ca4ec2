// What the built agent asks of the dynamic loader at start: the DDS library (with OpenSSL and
// iceoryx behind it) is loaded by the ROS 2 layer with the first participant, never at start.

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"

namespace vantorel_agent::e2e {
namespace {

template <typename T>
T read_at(const std::string& image, std::size_t offset) {
    T value{};
    if (offset + sizeof(T) <= image.size()) std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// The DT_NEEDED entries of a 64-bit ELF executable.
std::vector<std::string> needed_libraries(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto header = read_at<Elf64_Ehdr>(image, 0);
    if (image.size() < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return {};
    std::vector<Elf64_Phdr> segments;
    for (unsigned i = 0; i < header.e_phnum; ++i)
        segments.push_back(read_at<Elf64_Phdr>(image, header.e_phoff + std::size_t{i} * header.e_phentsize));
    // A virtual address in a loaded segment, as an offset in the file.
    auto file_offset = [&](Elf64_Addr address) -> std::size_t {
        for (const auto& s : segments)
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
                return address - s.p_vaddr + s.p_offset;
        return image.size();
    };
    std::vector<Elf64_Dyn> entries;
    for (const auto& s : segments) {
        if (s.p_type != PT_DYNAMIC) continue;
        for (std::size_t at = s.p_offset; at + sizeof(Elf64_Dyn) <= s.p_offset + s.p_filesz; at += sizeof(Elf64_Dyn)) {
            const auto entry = read_at<Elf64_Dyn>(image, at);
            if (entry.d_tag == DT_NULL) break;
            entries.push_back(entry);
        }
    }
    std::size_t strings = image.size();
    for (const auto& e : entries)
        if (e.d_tag == DT_STRTAB) strings = file_offset(e.d_un.d_ptr);
    std::vector<std::string> names;
    for (const auto& e : entries)
        if (e.d_tag == DT_NEEDED && strings + e.d_un.d_val < image.size())
            names.emplace_back(image.c_str() + strings + e.d_un.d_val);
    return names;
}

TEST(StartupE2e, TheAgentStartsWithoutTheDdsLibrary) {
    const auto needed = needed_libraries(agent_path());
    ASSERT_FALSE(needed.empty()) << "cannot read the dynamic section of " << agent_path();
    bool has_libc = false;
    for (const auto& name : needed) {
        has_libc = has_libc || name.starts_with("libc.so");
        EXPECT_FALSE(name.starts_with("libddsc") || name.starts_with("libiceoryx") || name.starts_with("libssl") ||
                     name.starts_with("libcrypto"))
            << name << " is loaded at every start";
    }
    EXPECT_TRUE(has_libc);  // the entries were read
}

}  // namespace
}  // namespace vantorel_agent::e2e
