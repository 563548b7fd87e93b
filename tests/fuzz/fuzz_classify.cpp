/*
 * libFuzzer entry point that hands each input to fuzz::run with the "stl" tag, the STL loader and
 * a Road classifier.
 */
#include "fuzz_classify.hpp"
#include "quorin/surface/readers/stl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::run(
        data, size, "stl", [](const std::string& p) { return quorin::mesh::load_stl(p); },
        fuzz::classify::Road{});
}
