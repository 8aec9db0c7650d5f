/*
 * Un programma lasciato dove non dovrebbe essere eseguito: un cmd.exe
 * nella cartella corrente, o quello che nomina COMSPEC.  Se parte, scrive
 * il suo percorso in piantati.txt, nella cartella corrente, ed esce.
 */
#include <stdio.h>
#include <windows.h>

int
main(void)
{
	char percorso[MAX_PATH];
	FILE *segni = fopen("piantati.txt", "a");

	GetModuleFileNameA(NULL, percorso, MAX_PATH);
	if (segni != NULL) {
		fprintf(segni, "%s\n", percorso);
		fclose(segni);
	}
	return 0;
}
