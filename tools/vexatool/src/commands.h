// The commands of vexa-tool. Each registers its options on its CLI11 sub-command
// (the Add* functions in cli.h), prints to io.out (text, or one JSON document
// with --json) and throws ToolError on failure.
#pragma once
#include <string>
#include <vector>

#include "cli.h"
#include "tool.h"

namespace vexatool {

// The whole program: argv without the program name. Never throws.
int Run(const std::vector<std::string>& args, Io& io);

// "0x00000000  3c 3f 78 6d ...  |<?xm...|" lines.
std::string HexDump(uint64_t address, const std::vector<uint8_t>& data);

}  // namespace vexatool
