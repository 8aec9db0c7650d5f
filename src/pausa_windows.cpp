/*
 * La pausa finale su Windows: l'invito e l'attesa di un tasto li fa il
 * comando PAUSE dell'interprete dei comandi del sistema, come nella console
 * di Windows ci si aspetta.  Sul terminale degli altri sistemi la fa
 * pausa_posix.cpp; la build sceglie l'uno o l'altro.
 */
#include "pausa.h"

#include <cstring>
#include <cwchar>
#include <iostream>

#include <windows.h>

namespace {

/*
 * Non system(): cercherebbe l'interprete in COMSPEC o, senza, a partire
 * dalla cartella corrente, dove chiunque puo' lasciare un cmd.exe.  Si
 * avvia quello della cartella di sistema, per percorso intero, sui flussi
 * del programma, e lo si aspetta.  Se non parte, restituisce il motivo.
 */
DWORD
esegui_pause()
{
	wchar_t interprete[MAX_PATH];
	const wchar_t nome[] = L"\\cmd.exe";
	const UINT cartella = GetSystemDirectoryW(interprete, MAX_PATH);

	if (cartella == 0)
		return GetLastError();
	if (cartella + std::wcslen(nome) >= MAX_PATH)
		return ERROR_BUFFER_OVERFLOW;
	std::wcscpy(interprete + cartella, nome);

	STARTUPINFOW avvio = {};
	avvio.cb = sizeof(avvio);
	avvio.dwFlags = STARTF_USESTDHANDLES;
	avvio.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	avvio.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
	avvio.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	/*
	 * CreateProcessW puo' scrivere nella riga di comando: non una
	 * costante.
	 */
	wchar_t riga[] = L"cmd.exe /c PAUSE";
	PROCESS_INFORMATION processo;
	const BOOL avviato = CreateProcessW(interprete, riga, nullptr, nullptr,
	    TRUE, 0, nullptr, nullptr, &avvio, &processo);

	if (!avviato)
		return GetLastError();
	WaitForSingleObject(processo.hProcess, INFINITE);
	CloseHandle(processo.hThread);
	CloseHandle(processo.hProcess);
	return ERROR_SUCCESS;
}

}

/*
 * Se l'interprete non parte la pausa manca, ma il programma ha finito il
 * suo lavoro: lo si dice, e lo stato non cambia.  Il motivo in inglese,
 * come quelli di strerror; dove Windows non ha i testi inglesi, il numero.
 */
void
attendi_tasto(int &)
{
	const DWORD errore = esegui_pause();

	if (errore == ERROR_SUCCESS)
		return;
	char testo[256];
	DWORD lunghezza = FormatMessageA(
	    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
	    errore, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), testo,
	    sizeof(testo), nullptr);
	while (lunghezza > 0 && std::strchr(".\r\n ", testo[lunghezza - 1]))
		lunghezza--;
	std::cerr << "ordina: impossibile avviare l'interprete dei comandi: ";
	if (lunghezza > 0)
		std::cerr.write(testo, lunghezza);
	else
		std::cerr << "errore " << errore;
	std::cerr << std::endl;
}
