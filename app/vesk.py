"""vesk: record the CRC-32 of every file of a directory tree in a text list,
and later verify the tree against it.

    vesk            verify against vsk-crc.txt when it exists, else create it
    vesk -c / -t    force creation / verification
    vesk -x         delete the list files
    vesk -r ...     do the same in every directory below, breadth first; in
                    automatic mode each directory decides for itself

Exit status: 0 when everything was created or verified as asked, 1 when a
problem was found at a file, a list or a directory (a bad CRC, a listed file
missing, a file that could not be read, a list line that cannot be read, an
ambiguous name), 2 when the run ended early on an error. A run stopped by a
signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) cleans up and then ends by it.

Names are handled as the bytes the file system gives, from the directory
listing through the list file to the screen, so that any name works; on the
screen and in the log, control bytes are shown escaped.
"""
from vesk.cli import main

main()
