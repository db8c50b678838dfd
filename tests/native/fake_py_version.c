/* Preloaded into a Python process so that the extension's Py_GetVersion() reports the
 * string in CRV_FAKE_PY_VERSION, to exercise the import-time version check. */
#include <stdlib.h>

const char* Py_GetVersion(void) {
    const char* fake = getenv("CRV_FAKE_PY_VERSION");
    return fake != NULL ? fake : "3.11.0 (no fake version set)";
}
