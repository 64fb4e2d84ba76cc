"""vesk: record the CRC-32 of every file of a directory tree in a text list,
and later verify the tree against it.

The modules, each one concern, each using only those above it:
    state, about, ownfiles, text      settings and totals; build values; the
                                      tool's own file names; how names show
    stops, files, crc                 signals; opening and kinds of entries;
                                      the CRC, native when it can be
    console                           output, log, progress line, ending early
    listtime                          a list's times and the zone they are in
    listformat, names, travel         list lines of both forms; matching
                                      listed names; names before a trip
    listio, listing, listindex        list files on disk; a directory's
                                      entries; a list matched to them
    walk                              the tree, folders made ready ahead
    create, verify, update, expunge   what a visit does with a directory
    run, options, cli                 the run loop; the options table; the
                                      command line and the run's end
"""
