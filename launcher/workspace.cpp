// The workspace's path and every path that lives as long as the run.
#include "workspace.h"

#include <stdio.h>

char workspace_dir[16] = "/tmp/kve.XXXXXX";

int keep_workspace = 0;

const char *const payload_entries[payload_entry_count] = {
    "setup",
    "setup.vkz",
    "build",
    "Certs/usr/bin",
    "Certs/etc",
};

static const char resources_format[] = "%s/./build/opt/Morlo KVE/Versions/1.0/Resources/";

static char *resources_path = NULL;

const char *runtime_resources_dir(void)
{
    if (resources_path != NULL)
        return resources_path;
    char *formed = NULL;
    if (asprintf(&formed, resources_format, workspace_dir) < 0)
        return NULL;
    resources_path = formed;
    return resources_path;
}
