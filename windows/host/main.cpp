// Pandrel: the JavaScript application in a desktop window, with its native modules. It takes no arguments.
#include "startup.h"

int main() { return pandrel::RunPandrel(pandrel::ApplicationDirectory()); }
