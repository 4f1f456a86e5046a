// fake_engine_lib.cpp: the one shared library of the fake engine. Its only job is to be needed: the
// fake llama-server links it without a search path of its own, so the program starts only when the
// runtime puts the engine's folder on LD_LIBRARY_PATH, and the loader refuses it when the library is
// missing, as it refuses a real engine whose archive lacks one.

extern "C" __attribute__((visibility("default"))) int fake_engine_build() {
    return 12110;
}
