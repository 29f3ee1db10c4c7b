// Instruction::parse on arbitrary bytes: an error text or an instruction whose text form
// reads back as the same instruction.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sequencer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto parsed = orvel::Instruction::parse(line);
    if (!parsed) {
        if (parsed.error().empty()) std::abort();
        return 0;
    }
    const auto again = orvel::Instruction::parse(parsed->to_text());
    if (!again || !(*again == *parsed)) std::abort();
    (void)orvel::debug_line(orvel::fmt_debug(*parsed));
    return 0;
}
