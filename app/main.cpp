// Velmora's entry point.
#include <cstdio>
#include <cstring>

#include "diagnostics/log.h"

int main(int argc, char **argv)
{
  bool headless = false;
  for (int i = 1; i < argc; i++)
    if (!strcmp(argv[i], "--headless"))
      headless = true;
  (void)headless;
  return 0;
}
