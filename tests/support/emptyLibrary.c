/* A library with none of the functions a program asks of it: built as
   libssl.so.3, libcrypto.so.3 and libcrypt.so.1 for the suite that runs
   the tool with these found first. */
int phonebaseEmptyLibrary(void) { return 0; }
