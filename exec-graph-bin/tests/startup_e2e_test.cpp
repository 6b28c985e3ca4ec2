// What the built agent asks of the dynamic loader at start: the DDS library (with OpenSSL and
// iceoryx behind it) is loaded by the ROS 2 layer with the first participant, never at start.

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"

namespace vantorel_agent::e2e {
namespace {

// Reads the parts of the file it needs (the debug build's executable is hundreds of MB).
class Image {
public:
    explicit Image(const std::string& path) : in_(path, std::ios::binary) {
        in_.seekg(0, std::ios::end);
        size_ = in_ ? static_cast<std::size_t>(in_.tellg()) : 0;
    }
    [[nodiscard]] std::size_t size() const { return size_; }

    // The T at `offset`, zero where the file ends before it.
    template <typename T>
    T read_at(std::size_t offset) {
        T value{};
        if (offset + sizeof(T) <= size_) read(offset, &value, sizeof(T));
        return value;
    }
    // The NUL-terminated string at `offset`.
    std::string string_at(std::size_t offset) {
        std::string text;
        char chunk[256];
        while (offset < size_) {
            const std::size_t n = std::min(sizeof chunk, size_ - offset);
            read(offset, chunk, n);
            const auto end = std::find(chunk, chunk + n, '\0');
            text.append(chunk, end);
            if (end != chunk + n) break;
            offset += n;
        }
        return text;
    }

private:
    void read(std::size_t offset, void* into, std::size_t n) {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(static_cast<char*>(into), static_cast<std::streamsize>(n));
    }
    std::ifstream in_;
    std::size_t size_ = 0;
};

// The DT_NEEDED entries of a 64-bit ELF executable.
std::vector<std::string> needed_libraries(const std::string& path) {
    Image image(path);
    const auto header = image.read_at<Elf64_Ehdr>(0);
    if (image.size() < sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return {};
    std::vector<Elf64_Phdr> segments;
    for (unsigned i = 0; i < header.e_phnum; ++i)
        segments.push_back(image.read_at<Elf64_Phdr>(header.e_phoff + std::size_t{i} * header.e_phentsize));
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
            const auto entry = image.read_at<Elf64_Dyn>(at);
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
            names.push_back(image.string_at(strings + e.d_un.d_val));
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
