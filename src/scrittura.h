#ifndef SCRITTURA_H
#define SCRITTURA_H

#include <cerrno>
#include <iostream>

/*
 * Scrive sullo standard output e lo svuota subito.  Del primo errore si
 * tiene il motivo appena la scrittura fallisce: la chiamata di sistema
 * successiva potrebbe gia' cambiare errno.  Dopo l'errore cout non scrive
 * piu'.
 */
template <typename... Parti>
void
scrivi(int &errore, const Parti &...parti)
{
	errno = 0;
	(std::cout << ... << parti) << std::flush;
	if (!std::cout && errore == 0)
		errore = errno != 0 ? errno : EIO;
}

#endif
