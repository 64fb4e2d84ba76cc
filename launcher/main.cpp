// Process entry: the exit status is LauncherMain's result (-1 becomes 255).
#include "launcher_main.h"

int main(int argc, char** argv) { return vesk::LauncherMain(argc, argv); }
