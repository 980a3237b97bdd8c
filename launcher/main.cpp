// The launcher's entry: decodes the payload to descriptor 0 for now.
#include "decoder/decode_payload.h"
#include "payload/payload.h"

int main()
{
    static char error_text[800];
    return decode_payload(c_start, (int)(c_end - c_start), error_text, 0);
}
