// The commands of vexa-tool. Each parses its own arguments (ArgReader), prints
// to io.out (text, or one JSON document with --json) and throws ToolError on failure.
#pragma once
#include <string>
#include <vector>

#include "cli.h"
#include "tool.h"

namespace vexatool {

void CmdList(const GlobalOptions& g, Io& io);
void CmdInfo(const GlobalOptions& g, Io& io);
void CmdRead(const GlobalOptions& g, Io& io);
void CmdWrite(const GlobalOptions& g, Io& io);
void CmdXml(const GlobalOptions& g, Io& io);
void CmdAcquire(const GlobalOptions& g, Io& io);
void CmdBindings(const GlobalOptions& g, Io& io);
void CmdEvents(const GlobalOptions& g, Io& io);

// The whole program: argv without the program name. Never throws.
int Run(const std::vector<std::string>& args, Io& io);

// "0x00000000  3c 3f 78 6d ...  |<?xm...|" lines.
std::string HexDump(uint64_t address, const std::vector<uint8_t>& data);

}  // namespace vexatool
