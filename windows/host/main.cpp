// Pandrel: the desktop host of the Q5 companion's JavaScript application. It takes no arguments.
#include "startup.h"

int main() { return pandrel::RunPandrel(pandrel::ApplicationDirectory()); }
