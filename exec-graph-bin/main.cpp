// Entry point of the vantorel-agent executable.

#include "exec-graph-bin/start.hpp"

int main(int argc, char** argv) { return vantorel_agent::user_main(argc, argv); }
