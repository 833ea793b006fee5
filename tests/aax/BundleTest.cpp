/*
 * Loads the built plugin shared object as a host would and checks that it exports only the AAX
 * entry point, that describing the effect through the loaded bundle records the same calls as
 * doing it in process, that its parameters object works from the host side, and that a missing
 * file is reported by its path.
 */
#include "host/aaxhost/ParameterDriver.h"
#include "host/aaxhost/PluginBundle.h"
#include "host/aaxhost/RecordingCollection.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace
{
using kvr::host::ParameterDriver;
using kvr::host::PluginBundle;
using kvr::host::RecordingCollection;

// The symbols a shared object offers to others: defined, not local, of
// default visibility, from its dynamic symbol table.
std::set<std::string> exportedSymbols (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    const std::vector<char> file ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    // Copies a struct from the file only when it lies wholly inside; otherwise the
    // zero-initialised struct stays, so a short file reads as empty sections rather than past the
    // buffer.
    const auto read = [&] (auto& into, size_t offset) {
        if (offset + sizeof (into) <= file.size())
            std::memcpy (&into, file.data() + offset, sizeof (into));
    };

    std::set<std::string> names;
    Elf64_Ehdr header {};
    read (header, 0);
    if (std::memcmp (header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return { "(not a 64-bit ELF file)" };
    for (int s = 0; s < header.e_shnum; ++s)
    {
        Elf64_Shdr section {};
        read (section, header.e_shoff + size_t (s) * header.e_shentsize);
        if (section.sh_type != SHT_DYNSYM)
            continue;
        Elf64_Shdr strings {};
        // The sh_link of the dynamic symbol table indexes the section that holds its names.
        read (strings, header.e_shoff + size_t (section.sh_link) * header.e_shentsize);
        for (size_t i = 0; i < section.sh_size / sizeof (Elf64_Sym); ++i)
        {
            Elf64_Sym symbol {};
            read (symbol, section.sh_offset + i * sizeof (Elf64_Sym));
            // Weak and global symbols both pass; the name offset must lie inside the file, and the
            // name is read up to its terminating zero.
            if (symbol.st_shndx != SHN_UNDEF && ELF64_ST_BIND (symbol.st_info) != STB_LOCAL
                && ELF64_ST_VISIBILITY (symbol.st_other) == STV_DEFAULT
                && strings.sh_offset + symbol.st_name < file.size())
                names.insert (file.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

TEST (Bundle, TheSharedObjectExportsOneEntryThatDescribesTheEffectAsInProcess)
{
    kvr::test::TempHome home;
    EXPECT_EQ (exportedSymbols (KVR_PLUGIN_PATH), std::set<std::string> { AAX_EntryName });

    std::string error;
    const auto bundle = PluginBundle::load (KVR_PLUGIN_PATH, error);
    ASSERT_NE (bundle, nullptr) << error;
    RecordingCollection loaded, inProcess;
    EXPECT_EQ (bundle->describe (&loaded), 0);
    EXPECT_EQ (GetEffectDescriptions (&inProcess), 0);
    // The loaded entry must describe the effect with the same calls as the one linked into the
    // test.
    EXPECT_EQ (loaded.calls(), inProcess.calls());
    EXPECT_EQ (bundle->describe (nullptr), -20004);

    // Its own factory makes a parameters object that works through the host side.
    ASSERT_EQ (loaded.effects().size(), 1u);
    ParameterDriver instance (RecordingCollection::createEffectParameters (loaded.effects()[0]));
    ASSERT_NE (instance.parameters(), nullptr);
    EXPECT_EQ (instance.initialize(), 0);
    EXPECT_EQ (instance.text ("Sensitivity"), "-30.00 dB");
    EXPECT_EQ (instance.automate ("Sensitivity", 1.0), 0);
    // Full-scale automation turns the -30 dB default into -10 dB.
    EXPECT_EQ (instance.text ("Sensitivity"), "-10.00 dB");
    void* session = nullptr;
    std::uint32_t written = 0;
    // Asks for the session pointer as eight bytes of custom data; a non-null value shows the
    // object made one.
    EXPECT_EQ (instance.customData (0x73657373, 8, &session, &written), 0);
    EXPECT_EQ (written, 8u);
    EXPECT_NE (session, nullptr);
}

TEST (Bundle, AMissingSharedObjectIsNamedWithTheReason)
{
    std::string error;
    EXPECT_EQ (PluginBundle::load ("/nonexistent/KELVARO.so", error), nullptr);
    EXPECT_NE (error.find ("/nonexistent/KELVARO.so"), std::string::npos) << error;
}

} // namespace
