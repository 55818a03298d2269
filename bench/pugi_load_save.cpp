// The peer of the tool's XML conversion: pugixml alone loading a file and
// saving it again, as one process, with the durability of ours: written to
// a temporary beside the output, flushed to the disk, then renamed over it.
#include <pugixml.hpp>

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pugi_load_save IN OUT\n");
        return 2;
    }
    pugi::xml_document doc;
    if (!doc.load_file(argv[1]))
        return 1;
    std::string sTemp = std::string(argv[2]) + ".tmp";
    FILE* f = fopen(sTemp.c_str(), "wb");
    if (f == nullptr)
        return 1;
    pugi::xml_writer_file writer(f);
    doc.save(writer, "\t");
    bool bOk = fflush(f) == 0 && fsync(fileno(f)) == 0;
    bOk = fclose(f) == 0 && bOk;
    return bOk && rename(sTemp.c_str(), argv[2]) == 0 ? 0 : 1;
}
