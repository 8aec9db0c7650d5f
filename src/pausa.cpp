#include "pausa.h"

#ifdef _WIN32

#include <cstdlib>

void
attendi_tasto()
{
	/* Comunque vada il comando, il programma finisce normalmente. */
	static_cast<void>(std::system("PAUSE"));
}

#else

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace {

/* L'unico stato globale: serve al gestore dei segnali. */
struct termios terminale_salvato;

const int segnali_gestiti[] = { SIGHUP, SIGINT, SIGTERM };
const int numero_segnali = sizeof(segnali_gestiti) / sizeof(segnali_gestiti[0]);

/*
 * Chi ci termina durante la pausa non deve lasciare il terminale senza eco:
 * lo si rimette com'era e poi il segnale fa il suo corso.
 */
void
ripristina_e_termina(int segnale)
{
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminale_salvato);
	std::signal(segnale, SIG_DFL);
	std::raise(segnale);
}

void
attendi_tasto_terminale()
{
	struct sigaction nuova = {};
	struct sigaction vecchie[numero_segnali];

	nuova.sa_handler = ripristina_e_termina;
	sigemptyset(&nuova.sa_mask);
	for (int i = 0; i < numero_segnali; i++) {
		sigaction(segnali_gestiti[i], nullptr, &vecchie[i]);
		/* Un segnale ignorato (nohup) deve restare ignorato. */
		if (vecchie[i].sa_handler != SIG_IGN)
			sigaction(segnali_gestiti[i], &nuova, nullptr);
	}

	/*
	 * Senza ISIG anche Ctrl+C e' un tasto come gli altri, senza IXON
	 * lo sono Ctrl+S e Ctrl+Q.  TCSAFLUSH scarta quanto battuto prima.
	 */
	struct termios grezzo = terminale_salvato;
	grezzo.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
	grezzo.c_iflag &= static_cast<tcflag_t>(~IXON);
	grezzo.c_cc[VMIN] = 1;
	grezzo.c_cc[VTIME] = 0;
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &grezzo);

	unsigned char tasto;
	while (read(STDIN_FILENO, &tasto, 1) < 0 && errno == EINTR)
		;

	/* Scarta anche il resto di un tasto che manda piu' byte (le frecce). */
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminale_salvato);
	for (int i = 0; i < numero_segnali; i++)
		sigaction(segnali_gestiti[i], &vecchie[i], nullptr);
}

}

void
attendi_tasto()
{
	std::cout << "Premere un tasto per continuare . . . " << std::flush;

	if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &terminale_salvato) == 0) {
		attendi_tasto_terminale();
	} else {
		/*
		 * Da un file o da una pipe si prende al piu' un carattere, e alla
		 * fine dei dati si esce subito: uno script non resta mai appeso.
		 * cin lavora sul buffer di stdin, quindi si legge da li'.
		 */
		static_cast<void>(std::getchar());
	}
	std::cout << std::endl;
}

#endif
