// Skelvane: deletes unwanted echomail messages, run right after the tosser.
#include "app/startup.h"

int main(int argc, char** argv) { skelvane_main(argc, argv); }
