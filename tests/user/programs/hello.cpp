// Writes "hello" and exits with status 7: the program that /init's child
// executes in the first-process test.
#include <user/printf.h>

int main(int, char **, char **)
{
	printf("hello\n");
	return 7;
}
