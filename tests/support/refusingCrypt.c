/* A libcrypt.so.1 built without the traditional DES method: crypt_r
   answers every setting with the failure token, as such a build does. */
struct crypt_data;

__attribute__((visibility("default"))) char* crypt_r(const char* phrase, const char* setting, struct crypt_data* data) {
    (void)phrase;
    (void)setting;
    (void)data;
    static char failed[] = "*0";
    return failed;
}
