// Linked into the executables of the mutation runs' coverage build (tests/mutation/reach.py)
// with --wrap=_exit and --wrap=raise: a process that ends by _exit, as the in-process fault
// suite's children do, or by a signal it raises, as csvdb does after a stop signal, writes its
// counts first, so that the lines only such processes reach are known to the tests that run them.

extern "C" {

void __gcov_dump();
[[noreturn]] void __real__exit(int status);
int __real_raise(int signal);

[[noreturn]] void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}

int __wrap_raise(int signal) {
  __gcov_dump();
  return __real_raise(signal);
}
}
