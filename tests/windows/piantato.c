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

	/*
	 * Un segno che non si scrive non si vede; pausa_windows se ne accorge
	 * lo stesso, dall'invito di PAUSE che manca.
	 */
	if (segni == NULL)
		return 1;
	GetModuleFileNameA(NULL, percorso, MAX_PATH);
	if (fprintf(segni, "%s\n", percorso) < 0)
		return 1;
	return fclose(segni) == 0 ? 0 : 1;
}
