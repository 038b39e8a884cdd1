// The client parser: one event line of the command protocol becomes one call of the
// environment's event operations.
#pragma once

class ZVNetCmdClientI;

namespace ZVNetCmd {

// Parses one trimmed event line with the client defaults and calls the operation of its keyword
// (compared whole, without regard to case) on env. false for an empty line or a keyword that
// names no event (nothing is called then).
bool RunClientLine(const char* line, ZVNetCmdClientI& env);

}  // namespace ZVNetCmd
