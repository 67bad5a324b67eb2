/* A stand-in ffmpeg.exe for tests/windows/installer-window. It answers -version the way FFmpeg does (the
 * installer keeps the first line of the answer as the version), so the installer takes it for an FFmpeg on
 * the search path and downloads none. Each run appends its arguments to the file named by
 * MARROWLIGHT_FAKE_FFMPEG_LOG, when set, so that the test can tell it was asked. Anything but -version
 * fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* log = getenv("MARROWLIGHT_FAKE_FFMPEG_LOG");
  if (log != NULL && log[0] != '\0') {
    FILE* f = fopen(log, "a");
    if (f != NULL) {
      fputs("ffmpeg", f);
      for (int i = 1; i < argc; i++) fprintf(f, " %s", argv[i]);
      fputs("\n", f);
      fclose(f);
    }
  }
  if (argc == 2 && strcmp(argv[1], "-version") == 0) {
    fputs("ffmpeg version 6.1-marrowlight-test Copyright (c) 2000-2023 the FFmpeg developers\n"
          "built with x86_64-w64-mingw32-gcc\n",
          stdout);
    return 0;
  }
  fputs("ffmpeg.exe (test stand-in): only -version is answered\n", stderr);
  return 1;
}
