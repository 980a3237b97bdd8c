// The certificate store's library: names itself, so a report shows it was loaded.
#include "certprobe.h"

extern "C" const char *certprobe_name(void)
{
    return "certprobe 1.0";
}
