// The certificate store's one program: prints where the store's files lie.
#include <stdio.h>

int main(void)
{
    puts("certtool: store in Certs/etc");
    return 0;
}
