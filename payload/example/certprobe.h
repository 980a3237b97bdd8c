// The certificate store's small shared library, found by setup only through LD_LIBRARY_PATH.
#ifndef CERTPROBE_H
#define CERTPROBE_H

extern "C" const char *certprobe_name(void);

#endif
