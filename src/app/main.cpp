// Process entry: zarn [--settings FILE] [--data-dir DIR] [--ui-port N]
#include "app/entry.h"

int main(int argc, char** argv) {
  return zarn::app::runMain(argc, argv);
}
