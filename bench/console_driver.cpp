// The console alternative to the module: the engine behind a child process
// driven over pipes. Usage: console_driver ENGINE_LIBRARY
// Reads one command per line from standard input, runs it, and writes its
// output followed by the line "<<<end RC>>>" (on a line of its own), then
// flushes, so the driver on the other side knows the command is over.
#include <dlfcn.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using MainFn = int (*)(int, char**);
using ExecuteFn = int (*)(const char*, int);
using ClearFn = void (*)();
using GetOutputFn = const char* (*)();

template <typename Fn>
Fn Resolve(void* handle, const char* name) {
  auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr) {
    fprintf(stderr, "console_driver: missing %s\n", name);
    std::exit(2);
  }
  return fn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: console_driver ENGINE_LIBRARY\n");
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "console_driver: %s\n", dlerror());
    return 2;
  }
  auto engine_main = Resolve<MainFn>(handle, "StataSO_Main");
  auto execute = Resolve<ExecuteFn>(handle, "StataSO_Execute");
  auto clear = Resolve<ClearFn>(handle, "StataSO_ClearOutputBuffer");
  auto get_output = Resolve<GetOutputFn>(handle, "StataSO_GetOutputBuffer");

  char program[] = "stata";
  char* engine_argv[] = {program, nullptr};
  engine_main(1, engine_argv);

  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, stdin)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    clear();
    const int rc = execute(line, 0);
    const char* output = get_output();
    const size_t size = output != nullptr ? std::strlen(output) : 0;
    if (size > 0) {
      fwrite(output, 1, size, stdout);
      if (output[size - 1] != '\n') fputc('\n', stdout);
    }
    fprintf(stdout, "<<<end %d>>>\n", rc);
    fflush(stdout);
  }
  free(line);
  return 0;
}
