// Tells every top-level window that the installed fonts changed, as Windows does after a font is
// installed or removed. The program test uses it to check that the window keeps its theme's font.
#include <windows.h>

int main()
{
    DWORD_PTR result = 0;
    const LRESULT sent = SendMessageTimeoutW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    return sent ? 0 : 1;
}
