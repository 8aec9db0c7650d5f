/*
 * Avvia un programma con COMSPEC cambiato, sugli stessi flussi, e ne
 * restituisce lo stato.  Wine mette COMSPEC nell'ambiente di ogni
 * programma Windows: toglierlo dalla parte di Linux non basta.
 *
 * Uso: con_comspec.exe - PROGRAMMA     (senza COMSPEC)
 *      con_comspec.exe =VALORE PROGRAMMA
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int
main(int argc, char **argv)
{
	char riga[MAX_PATH + 3];
	STARTUPINFOA avvio;
	PROCESS_INFORMATION processo;
	BOOL avviato;
	DWORD stato;

	ZeroMemory(&avvio, sizeof(avvio));
	avvio.cb = sizeof(avvio);
	if (argc != 3 || (strcmp(argv[1], "-") != 0 && argv[1][0] != '=') ||
	    strlen(argv[2]) >= MAX_PATH) {
		(void)fputs(
		    "uso: con_comspec.exe -|=VALORE PROGRAMMA\n", stderr);
		return 2;
	}
	SetEnvironmentVariableA(
	    "COMSPEC", argv[1][0] == '=' ? argv[1] + 1 : NULL);
	/* Ci sta: la lunghezza e' gia' controllata. */
	(void)snprintf(riga, sizeof(riga), "\"%s\"", argv[2]);
	avviato = CreateProcessA(
	    NULL, riga, NULL, NULL, TRUE, 0, NULL, NULL, &avvio, &processo);
	if (!avviato) {
		(void)fprintf(stderr,
		    "con_comspec.exe: CreateProcess: errore %lu\n",
		    GetLastError());
		return 2;
	}
	WaitForSingleObject(processo.hProcess, INFINITE);
	GetExitCodeProcess(processo.hProcess, &stato);
	return (int)stato;
}
