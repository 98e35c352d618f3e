// trelvor: configures the maker's counters and loads firmware into them.
#include "tool/tool_app.h"

int main(int argc, char** argv) { return tool::RunTool(argc, argv); }
