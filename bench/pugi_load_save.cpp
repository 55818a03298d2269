// The peer of the tool's XML conversion: pugixml alone loading a file and
// saving it again, as one process.
#include <pugixml.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pugi_load_save IN OUT\n");
        return 2;
    }
    pugi::xml_document doc;
    if (!doc.load_file(argv[1]))
        return 1;
    return doc.save_file(argv[2], "\t") ? 0 : 1;
}
