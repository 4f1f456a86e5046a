// The velmoran program: everything happens in lib::run.
#include "lib/run.h"

int main(int argc, char** argv) {
    return velmoran::lib::run(argc, argv);
}
