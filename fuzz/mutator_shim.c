/* libFuzzer finds a custom mutator by a symbol it resolves when it is loaded.
 * Preloaded (the instrumented module needs the sanitizer runtime, and libFuzzer
 * with it, loaded first), it is resolved before Python has imported atheris's
 * own LLVMFuzzerCustomMutator, which moreover lives in an extension module
 * loaded with local symbols. This library, preloaded after libFuzzer, gives the
 * symbol at once and forwards each call to atheris's, found at its first call
 * (FUZZ_CUSTOM_MUTATOR names the extension module's file). It has no Python
 * dependency, so the tools libFuzzer and the sanitizer start (the symbolizer)
 * still run with it preloaded. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

typedef size_t (*mutator_fn)(uint8_t *data, size_t size, size_t max_size, unsigned int seed);

size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    static mutator_fn target;
    if (target == NULL) {
        const char *path = getenv("FUZZ_CUSTOM_MUTATOR");
        void *module = path != NULL ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : NULL;
        target = module != NULL ? (mutator_fn)dlsym(module, "LLVMFuzzerCustomMutator") : NULL;
        if (target == NULL) {
            return LLVMFuzzerMutate(data, size, max_size);
        }
    }
    return target(data, size, max_size, seed);
}
