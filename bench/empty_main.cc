// The start-up yardstick: a program that only returns, built and linked as csvdb is.
int main() { return 0; }
