/*
 * Il pavimento: un programma che non fa nulla, compilato e collegato come
 * ordina.  Quanto costa lui lo paga ogni programma C++ con iostream prima
 * e dopo main; la differenza con ordina e' il dialogo.
 */
#include <iostream>

int
main()
{
	return 0;
}
